#include "features/mf/httpapi/route_files_observe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "features/mf/handler.hpp"
#include "features/webserver/common.hpp"
#include "features/webserver/errors.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::httpapi::route_files_observe {
namespace {

namespace asio = boost::asio;
namespace http = service::http_server;

constexpr char kParseError[] = "httpapi-observe-files-event-parse-error";
constexpr char kSerializeError[] = "httpapi-observe-files-event-serialize-error";

bool has_duration(const MediaFileStatusDto& status) {
  if (const auto* done = std::get_if<file_status::Completed>(&status)) return done->durationMillis.has_value();
  if (const auto* failed = std::get_if<file_status::Error>(&status)) return failed->durationMillis.has_value();
  return true;
}

Statuses held_back(Statuses statuses) {
  std::erase_if(statuses, [](const auto& entry) {
    return !passes_hold_back(entry.second.status, entry.second.outputFiles.has_value());
  });
  return statuses;
}

// Removes the client's listener when the stream's body goes.
class Listening {
 public:
  Listening(shell::App& app, shell::ListenerId id) : app_(app), id_(id) {}
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  ~Listening() { app_.unlisten(id_); }

 private:
  shell::App& app_;
  shell::ListenerId id_;
};

// The one writer of a client: the pending frame as soon as there is one, a
// keep-alive after `keep_alive` without a frame. Runs on the connection's
// strand, where the wake-up's cancel of the timer is posted too.
runtime::Task<void> write_frames(std::shared_ptr<ClientStream> client, std::shared_ptr<Listening> listening,
                                 http::StreamWriter& out, std::chrono::milliseconds keep_alive) {
  (void)listening;  // held for as long as frames are written
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  const std::function<void()> wake = [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  auto deadline = std::chrono::steady_clock::now() + keep_alive;
  while (true) {
    std::optional<std::string> text = client->take_or_park(wake);
    if (text) {
      std::string frame = data_frame(*text);
      const bool written = co_await out.write(std::move(frame));
      if (!written) break;
      deadline = std::chrono::steady_clock::now() + keep_alive;
      continue;
    }
    timer->expires_at(deadline);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken by a frame, or stopped (then the next wait throws).
    if (ec) continue;
    const bool written = co_await out.write(kKeepAliveFrame);
    if (!written) break;
    deadline = std::chrono::steady_clock::now() + keep_alive;
  }
}

}  // namespace

bool passes_hold_back(const MediaFileStatusDto& status, bool has_outputs) {
  if (std::holds_alternative<file_status::Completed>(status)) return has_duration(status) && has_outputs;
  return has_duration(status);
}

Result<Statuses> read_event(const nlohmann::json& payload, const std::set<std::string>& ids) {
  if (!payload.is_string()) return fail("payload-is-not-string");
  const auto& content = payload.get_ref<const std::string&>();
  if (content.empty() || content == "{}") return Statuses{};
  auto files = TRY(codec::read_json<std::map<std::string, MediaFileDto>>(content));
  Statuses out;
  for (auto& [id, dto] : files) {
    if (!ids.empty() && !ids.contains(id)) continue;
    if (!passes_hold_back(dto.status, dto.outputFiles.has_value())) continue;
    out.emplace(id, FileStatus::from_dto(dto));
  }
  return out;
}

Result<std::string> canonical_text(const Statuses& statuses) {
  auto value = TRY_CTX(file_statuses_to_json_value(statuses), "httpapi-observe-files-event-serialize-filtered-map-json-value");
  return codec::dump(value);
}

std::string data_frame(std::string_view text) {
  std::string out = "data: ";
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A line break ends the line; CR LF counts as one.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\ndata: ";
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

Result<bool> ClientStream::serialize_filtered(const Statuses& statuses) {
  if (statuses.empty()) return false;
  std::string text = TRY(canonical_text(statuses));
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    if (text == last_text_) return false;
    last_text_ = text;
    pending_ = std::move(text);
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
  return true;
}

void ClientStream::on_handler_files_event(const nlohmann::json& payload) {
  auto statuses = read_event(payload, ids_);
  if (!statuses) {
    app_.report_error(kParseError, statuses.error());
    return;
  }
  auto changed = serialize_filtered(*statuses);
  if (!changed) app_.report_error(kSerializeError, changed.error());
}

std::optional<std::string> ClientStream::take_or_park(const std::function<void()>& wake) {
  std::lock_guard lk(m_);
  if (pending_) {
    wake_ = nullptr;
    return std::exchange(pending_, std::nullopt);
  }
  wake_ = wake;
  return std::nullopt;
}

std::string ClientStream::last_text() const {
  std::lock_guard lk(m_);
  return last_text_;
}

bool ClientStream::has_pending() const {
  std::lock_guard lk(m_);
  return pending_.has_value();
}

runtime::Task<http::Response> observe_media_files(shell::App& app, http::Request request, CurrentStatuses current,
                                                  std::chrono::milliseconds keep_alive) {
  auto body = webserver::errors::json_body<ObserveFilesRequest>(request);
  if (!body) co_return webserver::errors::into_response(body.error());
  auto client = std::make_shared<ClientStream>(app, std::set<std::string>(body->ids.begin(), body->ids.end()));
  api::FileStatusFilter filter;
  if (!client->ids().empty()) filter.ids = client->ids();
  // The first frame comes from the same selection as every later one.
  const auto first = client->serialize_filtered(held_back(current(filter)));
  if (!first) {
    app.report_error(kSerializeError, first.error());
    co_return webserver::common::error_response(500, first.error().message());
  }
  // The stream's body owns the client: its state goes with the body, even
  // while the bus still keeps the removed listener for a while.
  const shell::ListenerId id = app.listen(kFilesEvent, [weak = std::weak_ptr<ClientStream>(client)](const shell::Event& e) {
    if (auto c = weak.lock()) c->on_handler_files_event(e.payload);
  });
  auto listening = std::make_shared<Listening>(app, id);
  http::Response r;
  r.set_header("Content-Type", "text/event-stream");
  r.set_header("Cache-Control", "no-cache");
  r.stream = [client, listening, keep_alive](http::StreamWriter& out) {
    return write_frames(client, listening, out, keep_alive);
  };
  co_return r;
}

runtime::Task<http::Response> route_files_observe(shell::App& app, http::Request request) {
  auto handler = Handler::managed_state(app);
  CurrentStatuses current = [handler](const api::FileStatusFilter& filter) {
    return api::get_file_statuses(*handler, filter);
  };
  co_return co_await observe_media_files(app, std::move(request), std::move(current));
}

}  // namespace quenlo::features::mf::httpapi::route_files_observe
