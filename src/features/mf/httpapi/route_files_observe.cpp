/*
 * Streams the statuses of chosen files to an HTTP client as server-sent events. A ClientStream
 * gets its first text from a snapshot and later ones from the files event; each is one canonical
 * JSON text, and a text equal to the last is dropped. One pending text at a time passes from the
 * event side to write_frames, which parks a wake-up when there is none. Event payloads are split
 * into raw entries so that the memo parses just those whose bytes changed; what the split or the
 * memo refuses is read whole instead.
 */
#include "features/mf/httpapi/route_files_observe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "features/mf/handler.hpp"
#include "features/webserver/common.hpp"
#include "features/webserver/errors.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf::httpapi::route_files_observe {
namespace {

namespace asio = boost::asio;
namespace http = service::http_server;

constexpr char kParseError[] = "httpapi-observe-files-event-parse-error";
constexpr char kSerializeError[] = "httpapi-observe-files-event-serialize-error";

// Completed and failed files count as ready once durationMillis is set; the other statuses have no
// duration to wait for.
bool has_duration(const MediaFileStatusDto& status) {
  if (const auto* done = std::get_if<file_status::Completed>(&status)) return done->durationMillis.has_value();
  if (const auto* failed = std::get_if<file_status::Error>(&status)) return failed->durationMillis.has_value();
  return true;
}

// Applies to the snapshot the rule that events go through too, so the first frame shows no file
// that a later one would hold back.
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
  // A copy's destructor would remove the same listener a second time; owners share one object
  // through shared_ptr instead.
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
  // The client keeps this callback while parked, so it holds the timer weakly: a wake-up after the
  // writer has ended finds nothing to cancel.
  const std::function<void()> wake = [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    // The wake-up may come from another thread, and a timer must not be used by two at once.
    // Posting also orders the cancel: it runs after this coroutine has suspended in async_wait, so
    // a frame offered between parking and waiting still ends the wait.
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
      // With a keep_alive of 10 s, a frame written at 4 s puts the next keep-alive at 14 s.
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

// A completed file needs its duration and its output files, a failed one just its duration. A file
// held back is left out of the text altogether until an event brings what it lacks.
bool passes_hold_back(const MediaFileStatusDto& status, bool has_outputs) {
  if (std::holds_alternative<file_status::Completed>(status)) return has_duration(status) && has_outputs;
  return has_duration(status);
}

// Reads the whole payload: one malformed entry fails the read, even for an id the client does not
// follow. An empty ids set selects all files; "" and "{}" give an empty result, not an error.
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

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// Past the string that starts at `at` (its quote); false when it never ends.
// A quote ends it unless an odd run of backslashes stands before it.
bool skip_string(std::string_view text, std::size_t& at) {
  std::size_t from = at + 1;
  while (true) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return false;
    // One backslash before the quote escapes it; two escape each other, and the quote ends the
    // string. The count stops at from, just past the opening quote or the last escaped one.
    std::size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      at = quote + 1;
      return true;
    }
    from = quote + 1;
  }
}

// Past the value that starts at `at`. Scalars are only delimited here: the
// value's own reader checks them.
bool skip_value(std::string_view text, std::size_t& at, int max_depth) {
  if (at >= text.size()) return false;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '{' && text[at] != '[') {
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    // A zero length means a delimiter stands where the value should, as in {"a":,}.
    return at > start;
  }
  std::string open;  // the brackets still open, innermost last
  while (at < text.size()) {
    const char c = text[at];
    // Strings are skipped whole, so brackets inside them do not count.
    if (c == '"') {
      if (!skip_string(text, at)) return false;
      continue;
    }
    if (c == '{' || c == '[') {
      if (static_cast<int>(open.size()) >= max_depth) return false;
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      // A closer must match the innermost open bracket, so [1} is refused.
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
      open.pop_back();
      if (open.empty()) {
        ++at;
        return true;
      }
    }
    ++at;
  }
  return false;
}

// One entry of the canonical text, `"id":{...}`: the whole text is these in
// key order, so a memo of them gives the same text a whole read does.
Result<std::string> member_text(std::string_view id, const FileStatus& status) {
  nlohmann::json one = nlohmann::json::object();
  one[std::string(id)] = TRY_CTX(status.to_json_value(), "httpapi-observe-files-event-serialize-filtered-map-json-value");
  std::string text = codec::dump(one);
  // The dump is {"a":{...}}; without its first and last characters it is "a":{...}, with the id
  // already escaped.
  return text.substr(1, text.size() - 2);
}

// The canonical text of the members, already in key order.
std::string joined_members(const std::vector<const std::string*>& members) {
  // Two braces, and each member with a comma, one comma more than needed: members of 10 and 20
  // characters reserve 34 and fill 33.
  std::size_t size = 2;
  for (const std::string* member : members) size += member->size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  for (const std::string* member : members) {
    if (text.size() > 1) text += ',';
    text += *member;
  }
  text += '}';
  return text;
}

}  // namespace

// Cuts the top-level object into ids and raw values without decoding them. The views point into
// text, which must outlive them. An empty result is not an error: it sends the caller to the whole
// read, so anything doubtful is refused here.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> split_members(std::string_view text,
                                                                                       int max_depth) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::size_t at = 0;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  skip_space(text, at);
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    while (true) {
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t key_start = at + 1;
      const std::size_t key_end = text.find('"', key_start);
      if (key_end == std::string_view::npos) return std::nullopt;
      const std::string_view key = text.substr(key_start, key_end - key_start);
      for (char c : key)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      // Later only the value goes to the JSON reader, so the key's encoding has to be checked
      // here.
      if (!utils::is_valid_utf8(key)) return std::nullopt;
      at = key_end + 1;
      skip_space(text, at);
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      ++at;
      skip_space(text, at);
      const std::size_t value_start = at;
      // The outer object uses up one level: with max_depth 2, {"a":{"b":1}} passes and
      // {"a":{"b":[1]}} does not.
      if (!skip_value(text, at, max_depth - 1)) return std::nullopt;
      members.emplace_back(key, text.substr(value_start, at - value_start));
      skip_space(text, at);
      if (at < text.size() && text[at] == ',') {
        ++at;
        skip_space(text, at);
        continue;
      }
      if (at < text.size() && text[at] == '}') {
        ++at;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space(text, at);
  if (at != text.size()) return std::nullopt;
  // A key twice: the whole read decides which one holds.
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& [key, value] : members) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  return members;
}

// Gives the joined text of the followed members, an empty optional when there is none to show, or
// the error of the first followed entry that cannot be read. The lock is held throughout, because
// shown points into entries_ until the text is joined.
Result<std::optional<std::string>> EntryMemo::followed_text(
    const std::vector<std::pair<std::string_view, std::string_view>>& members, const std::set<std::string>& ids) {
  const std::unordered_set<std::string_view> followed_ids(ids.begin(), ids.end());
  std::lock_guard lk(m_);
  const std::uint64_t pass = ++pass_;
  std::vector<std::pair<std::string_view, const std::string*>> shown;
  std::size_t met = 0;
  for (const auto& [id, raw] : members) {
    auto it = entries_.find(id);
    const bool followed = ids.empty() || followed_ids.contains(id);
    // Changed bytes are read again just for a followed id. Otherwise an older entry stays with its
    // old raw text, and this comparison catches it when a client that follows the file asks.
    if (followed && (it == entries_.end() || it->second.raw != raw)) {
      auto dto = TRY(codec::read_json<MediaFileDto>(raw));
      // The member stays empty for a file held back; the entry is kept all the same, so the same
      // bytes are not parsed again.
      Entry entry{.raw = std::string(raw), .member = std::nullopt, .seen = 0};
      if (passes_hold_back(dto.status, dto.outputFiles.has_value()))
        entry.member = TRY(member_text(id, FileStatus::from_dto(dto)));
      it = entries_.insert_or_assign(std::string(id), std::move(entry)).first;
    }
    if (it == entries_.end()) continue;
    it->second.seen = pass;
    // The ids are distinct, as split_members refuses duplicates, so met equals the number of
    // entries exactly when none has left the list, and the sweep can be skipped.
    ++met;
    if (followed && it->second.member) shown.emplace_back(it->first, &*it->second.member);
  }
  // Files gone from the list go from the memo.
  if (met != entries_.size()) std::erase_if(entries_, [pass](const auto& e) { return e.second.seen != pass; });
  if (shown.empty()) return std::optional<std::string>();
  // Members arrive in payload order. Sorting by id gives the key order of the whole read, so the
  // same state yields the same text by either path and offer can drop it.
  std::sort(shown.begin(), shown.end());
  std::vector<const std::string*> in_order;
  in_order.reserve(shown.size());
  for (const auto& [id, member] : shown) in_order.push_back(member);
  return std::optional<std::string>(joined_members(in_order));
}

std::size_t EntryMemo::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

// The static pointer is weak: the memo lasts while a caller holds it, and a call after that starts
// an empty one. The mutex makes two simultaneous first calls share one memo.
std::shared_ptr<EntryMemo> shared_entry_memo() {
  static std::mutex m;
  static std::weak_ptr<EntryMemo> shared;
  std::lock_guard lk(m);
  auto memo = shared.lock();
  if (!memo) {
    memo = std::make_shared<EntryMemo>();
    shared = memo;
  }
  return memo;
}

Result<std::string> canonical_text(const Statuses& statuses) {
  std::vector<std::string> texts;
  texts.reserve(statuses.size());
  for (const auto& [id, status] : statuses) texts.push_back(TRY(member_text(id, status)));
  // The pointers are taken once texts is filled, so no growth can move the strings under them.
  std::vector<const std::string*> members;
  members.reserve(texts.size());
  for (const auto& text : texts) members.push_back(&text);
  return joined_members(members);
}

// Every line of the text needs its own prefix, since a blank line ends the event: "a", CR LF, "b"
// becomes the lines "data: a" and "data: b" and then the blank one.
std::string data_frame(std::string_view text) {
  std::string out = "data: ";
  out.reserve(text.size() + 8);
  const char* at = text.data();
  const char* const end = at + text.size();
  while (true) {
    const char* brk = std::find_if(at, end, [](char c) { return c == '\r' || c == '\n'; });
    out.append(at, brk);
    if (brk == end) break;
    // A line break ends the line; CR LF counts as one.
    at = brk + 1;
    if (*brk == '\r' && at != end && *at == '\n') ++at;
    out += "\ndata: ";
  }
  out += "\n\n";
  return out;
}

// False when there is nothing to show or the text equals the last one; neither sends a frame.
Result<bool> ClientStream::serialize_filtered(const Statuses& statuses) {
  if (statuses.empty()) return false;
  return offer(TRY(canonical_text(statuses)));
}

bool ClientStream::offer(std::string text) {
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    if (text == last_text_) return false;
    last_text_ = text;
    // A text not yet taken is replaced, not queued: each is the full selection, so a slow client
    // goes straight to the newest.
    pending_ = std::move(text);
    wake = std::exchange(wake_, nullptr);
  }
  // Called after the lock is released, so the callback never runs under m_; the exchange above
  // makes it fire at most once for each parking.
  if (wake) wake();
  return true;
}

void ClientStream::on_handler_files_event(const nlohmann::json& payload) {
  // The entries read before serve again; anything the memo cannot take (a
  // failing entry above all) is read whole, and reported as such.
  if (payload.is_string()) {
    const auto& content = payload.get_ref<const std::string&>();
    if (auto members = split_members(content)) {
      Result<std::optional<std::string>> text = memo_->followed_text(*members, ids_);
      if (text) {
        if (*text) offer(std::move(**text));
        return;
      }
      ignore_error(text, "read whole below, which reports it");
    }
  }
  auto statuses = read_event(payload, ids_);
  if (!statuses) {
    app_.report_error(kParseError, statuses.error());
    return;
  }
  auto changed = serialize_filtered(*statuses);
  if (!changed) app_.report_error(kSerializeError, changed.error());
}

// Looking for a frame and parking happen under one lock, so an offer is either seen here or finds
// the wake-up. Split in two, a frame could slip between them and wait for the keep-alive.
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
  // No ids in the request means no filter at all, so all files are observed.
  if (!client->ids().empty()) filter.ids = client->ids();
  // The first frame comes from the same selection as every later one.
  const auto first = client->serialize_filtered(held_back(current(filter)));
  // Nothing to show yet is not an error: first then holds false, and the stream opens without a
  // first frame.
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
  // The body shares ownership of the listening, so the listener stays registered until the last
  // copy of the body and the running writer are gone.
  r.stream = [client, listening, keep_alive](http::StreamWriter& out) {
    return write_frames(client, listening, out, keep_alive);
  };
  co_return r;
}

runtime::Task<http::Response> route_files_observe(shell::App& app, http::Request request) {
  auto handler = Handler::managed_state(app);
  // Captures the shared pointer, so the handler outlives the coroutine that asks it for the
  // snapshot.
  CurrentStatuses current = [handler](const api::FileStatusFilter& filter) {
    return api::get_file_statuses(*handler, filter);
  };
  co_return co_await observe_media_files(app, std::move(request), std::move(current));
}

}  // namespace quenlo::features::mf::httpapi::route_files_observe
