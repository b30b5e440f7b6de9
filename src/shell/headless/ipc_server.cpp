#include "shell/headless/ipc_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "codec/value.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/handover.hpp"
#include "shell/headless/ipc_dir.hpp"
#include "shell/request_json.hpp"
#include "shell/state_pacer.hpp"
#include "utils/memory.hpp"

namespace quenlo::shell::headless {
namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = Protocol::socket::rebind_executor<Strand>::other;
using Acceptor = Protocol::acceptor::rebind_executor<Strand>::other;
using Json = nlohmann::json;

namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Text of parts, sized once.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string line;
  line.reserve(size);
  for (std::string_view part : parts) line += part;
  return line;
}

using Line = std::shared_ptr<const EventLine>;

Line whole_line(std::string text) {
  return std::make_shared<const EventLine>(EventLine{std::move(text), std::nullopt, ""});
}

// The value is shared, not copied: an answer or a list may be megabytes.
Line answer_line(std::string_view id, bool ok, const JsonText& value) {
  std::string head = joined({"{\"id\":", id, ok ? ",\"ok\":" : ",\"err\":"});
  return std::make_shared<const EventLine>(EventLine{std::move(head), value, "}\n"});
}

Line event_line(std::string_view event, const JsonText& payload) {
  return std::make_shared<const EventLine>(EventLine::of_event(event, payload, "}\n"));
}

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void report_exception(std::exception_ptr e) {
  if (e) runtime::report_panic(e);
}

// A request line that could not be read.
struct BadRequest {
  std::string id;  // the id as JSON text, "null" when unknown
  std::string text;
};

// Building a big answer leaves much freed memory in the allocator's
// per-thread arenas, which keep it: handed back when such an answer is out.
constexpr std::size_t big_answer_bytes = utils::kLargeTextBytes;

// The request object and its "args" stand around every argument, so a line
// may nest this much deeper than the values it carries.
constexpr std::size_t request_levels = 2;

// What waits in a connection's outbox.
enum class Kind { call_answer, other_answer, event };

}  // namespace

class Connection;

struct IpcServer::Core {
  Submit submit;
  IpcServer::HandoverSink handover;
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  bool stopped = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<IpcServer::Core> core)
      : socket_(std::move(socket)),
        core_(std::move(core)),
        resume_(socket_.get_executor()),
        pace_timer_(socket_.get_executor()) {}

  void start() { asio::co_spawn(socket_.get_executor(), read_loop(shared_from_this()), report_exception); }

  // Queues an event line; from any thread. `state` names a state event that
  // a newer one of the same name may replace while it waits.
  void send_event(Line line, std::optional<std::string> target,
                  std::shared_ptr<const std::string> state) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), line = std::move(line), target = std::move(target),
                                        state = std::move(state)]() mutable {
      if (target && !self->windows_.contains(*target)) return;
      if (state) return self->pace(StatePacer::State{std::move(state), std::move(line)});
      self->enqueue(line, Kind::event);
    });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  // Reading pauses while this holds (see ipc_server.hpp).
  bool must_wait() const { return in_flight_ >= max_requests_in_flight || outbox_bytes_ >= output_pause_bytes; }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::vector<char> chunk(64 * 1024);
    std::string line;         // the current line so far
    bool overlong = false;    // the current line was refused; skip to its end
    while (true) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (self->closed_) co_return;
      if (ec == asio::error::eof) {
        // A peer that only shut its side for writing still gets its answers,
        // the last line's too; work for a peer that is gone is not wanted.
        if (self->peer_gone()) {
          self->close_now();
          co_return;
        }
        if (!overlong && !line.empty()) self->handle_line(line);
        co_return;
      }
      if (ec) {
        self->close_now();
        co_return;
      }
      std::string_view data(chunk.data(), n);
      while (!data.empty()) {
        const auto nl = data.find('\n');
        const std::string_view part = data.substr(0, nl);
        if (!overlong && line.size() + part.size() > max_line_bytes) {
          self->answer_bad(BadRequest{"null", "invalid request: line longer than " + std::to_string(max_line_bytes) +
                                                  " bytes"});
          overlong = true;
          line.clear();
        }
        if (!overlong) line.append(part);
        if (nl == std::string_view::npos) break;
        if (!overlong) self->handle_line(line);
        overlong = false;
        line.clear();
        data.remove_prefix(nl + 1);
        // Back-pressure: the rest stays unread until answers drain. Unread,
        // the end of input cannot tell that the peer went away: look now
        // and then.
        while (true) {
          if (self->closed_ || !self->must_wait()) break;
          if (self->peer_gone()) {
            self->close_now();
            break;
          }
          self->resume_.expires_after(std::chrono::milliseconds(500));
          co_await self->resume_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (self->closed_) co_return;
      }
    }
  }

  // Whether the peer closed for good (not only its writing side).
  bool peer_gone() {
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    if (line.find('\0') != std::string_view::npos)
      return answer_bad(BadRequest{"null", "invalid request: raw NUL byte in the line"});
    Json request;
    RequestFlaws flaws;
    try {
      request = parse_request_json(line, request_levels, flaws);
    } catch (const Json::exception& e) {
      std::string_view what = e.what();
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
      answer_bad(BadRequest{"null", "invalid request: not JSON: " + std::string(what)});
      return;
    }
    if (!request.is_object()) return answer_bad(BadRequest{"null", "invalid request: expected a JSON object"});
    if (const auto handover = request.find(handover_key); handover != request.end()) return take_handover(*handover);

    const auto id = request.find("id");
    if (id == request.end()) return answer_bad(BadRequest{"null", "invalid request: missing `id`"});
    if (!id->is_number_integer() && !id->is_string())
      return answer_bad(BadRequest{"null", "invalid request: `id` must be an integer or a string"});
    std::string id_text = dump(*id);
    const auto bad = [&](std::string text) { answer_bad(BadRequest{id_text, "invalid request: " + std::move(text)}); };
    if (flaws.too_deep) return bad(std::string(codec::recursion_limit_exceeded));
    if (flaws.duplicate_key) return bad("duplicate field `" + *flaws.duplicate_key + "`");

    const auto window = request.find("window");
    if (window == request.end()) return bad("missing `window`");
    if (!window->is_string()) return bad("`window` must be a string");
    std::string label = window->get<std::string>();
    if (label.size() > max_window_name_bytes)
      return bad("`window` longer than " + std::to_string(max_window_name_bytes) + " bytes");
    if (!windows_.contains(label) && windows_.size() >= max_windows_per_connection)
      return bad("more than " + std::to_string(max_windows_per_connection) + " windows on one connection");

    const auto cmd = request.find("cmd");
    if (cmd != request.end() && !cmd->is_string()) return bad("`cmd` must be a string");
    const auto args = request.find("args");
    const auto bytes = request.find("bytes");
    if (args != request.end() && bytes != request.end()) return bad("`args` and `bytes` cannot both be given");

    InvokeBody body;
    if (args != request.end()) {
      if (!args->is_object()) return bad("`args` must be an object");
      body = InvokeBody::from_json(std::move(*args));
    } else if (bytes != request.end()) {
      if (!bytes->is_string()) return bad("`bytes` must be a Base64 string");
      auto decoded = codec::base64_decode_strict(bytes->get_ref<const std::string&>());
      if (!decoded) return bad("`bytes` is not valid Base64: " + decoded.error().message());
      body = InvokeBody::from_bytes(std::move(*decoded));
    }

    windows_.insert(label);
    if (cmd == request.end()) {
      enqueue(answer_line(id_text, true, JsonText()), Kind::other_answer);
      return;
    }

    ++in_flight_;
    Reply reply([self = shared_from_this(), id_text](bool ok, const JsonText& value) {
      // Nobody reads the answer of a connection that is gone: not even built.
      if (self->gone_.load()) return;
      Line answer = answer_line(id_text, ok, value);
      asio::post(self->socket_.get_executor(),
                 [self, answer = std::move(answer)] { self->enqueue(answer, Kind::call_answer); });
    });
    std::function<bool()> wanted = [weak = weak_from_this()] {
      auto self = weak.lock();
      return self && !self->gone_.load();
    };
    core_->submit(Invoke{cmd->get<std::string>(), std::move(body), std::move(label), std::move(reply)},
                  std::move(wanted));
  }

  // A second launch's arguments: answered once they are handed on.
  void take_handover(const Json& value) {
    Result<Handover> handover = read_handover(value);
    IpcServer::HandoverSink sink;
    {
      std::lock_guard lock(core_->mutex);
      sink = core_->handover;
    }
    Json answer{{std::string(handover_key), nullptr}};
    if (!handover) {
      answer["err"] = handover.error().render();
    } else if (!sink) {
      answer["err"] = "handover-not-served";
    } else if (Result<void> taken = sink(std::move(*handover)); !taken) {
      answer["err"] = taken.error().render();
    } else {
      answer[std::string(handover_key)] = "ok";
    }
    enqueue(whole_line(answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"), Kind::other_answer);
  }

  void answer_bad(const BadRequest& bad) {
    enqueue(answer_line(bad.id, false, JsonText::of(Json(bad.text))), Kind::other_answer);
  }

  void enqueue(Line line, Kind kind, std::shared_ptr<const std::string> state = {}) {
    if (closed_) return;
    if (kind == Kind::event && state) {
      // A state makes the waiting ones of its name old: past the limit they
      // give way, so what waits of it stays bounded however large it is.
      if (event_bytes_ + state_bytes_ + line->size() > max_event_bytes) drop_waiting(*state);
      state_bytes_ += line->size();
    } else if (kind == Kind::event) {
      // Events cannot wait for the client: one that leaves them unread goes.
      if (event_bytes_ + line->size() > max_event_bytes) return close_now();
      event_bytes_ += line->size();
    }
    outbox_bytes_ += line->size();
    outbox_.push_back(Out{std::move(line), kind, std::move(state)});
    if (!writing_) write_next();
  }

  // Leaves out the waiting events of the state `name`; the one being written
  // goes out whole.
  void drop_waiting(const std::string& name) {
    const auto first = outbox_.begin() + (writing_ ? 1 : 0);
    const auto kept = std::remove_if(first, outbox_.end(), [&](const Out& out) {
      if (!out.state || *out.state != name) return false;
      outbox_bytes_ -= out.line->size();
      state_bytes_ -= out.line->size();
      return true;
    });
    outbox_.erase(kept, outbox_.end());
  }

  void write_next() {
    writing_ = true;
    const EventLine& line = *outbox_.front().line;
    // The line stays in the outbox until written: the buffers point into it.
    std::vector<asio::const_buffer> parts{asio::buffer(line.head)};
    if (line.payload) line.payload->each_part([&](std::string_view part) { parts.push_back(asio::buffer(part)); });
    parts.push_back(asio::buffer(line.tail));
    asio::async_write(socket_, parts,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->close_now();
                        const Out done = std::move(self->outbox_.front());
                        self->outbox_.pop_front();
                        self->outbox_bytes_ -= done.line->size();
                        if (done.kind == Kind::event)
                          (done.state ? self->state_bytes_ : self->event_bytes_) -= done.line->size();
                        if (done.kind == Kind::call_answer) --self->in_flight_;
                        if (done.line->size() >= big_answer_bytes) utils::give_back_free_memory();
                        if (!self->outbox_.empty()) self->write_next();
                        if (!self->must_wait()) self->resume_.cancel();
                      });
  }

  // A state goes when the pacer lets it; the newest of a name waits for its turn.
  void pace(StatePacer::State state) {
    if (closed_) return;
    if (auto now = pacer_.offer(std::move(state), StatePacer::Clock::now()))
      enqueue(std::move(now->line), Kind::event, std::move(now->name));
    arm_pacing();
  }

  void arm_pacing() {
    const auto due = pacer_.next_due();
    if (!due) return;
    // A new expiry cancels the wait before it.
    pace_timer_.expires_at(*due);
    pace_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      for (StatePacer::State& s : self->pacer_.take_due(StatePacer::Clock::now()))
        self->enqueue(std::move(s.line), Kind::event, std::move(s.name));
      self->arm_pacing();
    });
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    gone_.store(true);
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    outbox_bytes_ = event_bytes_ = state_bytes_ = 0;
    resume_.cancel();
    pace_timer_.cancel();
    pacer_ = StatePacer();
  }

  using Timer = asio::steady_timer::rebind_executor<Strand>::other;
  struct Out {
    Line line;
    Kind kind;
    std::shared_ptr<const std::string> state;  // the state event's name, for events that may be replaced
  };

  Socket socket_;
  std::shared_ptr<IpcServer::Core> core_;
  std::atomic<bool> gone_{false};  // closed_, for other threads
  // Everything below belongs to the connection's strand.
  Timer resume_;  // wakes a paused reader
  // This client only shows the states: they are paced (see StatePacer).
  StatePacer pacer_;
  Timer pace_timer_;
  std::set<std::string, std::less<>> windows_;
  std::deque<Out> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::size_t event_bytes_ = 0;  // of the waiting events that are no state
  std::size_t state_bytes_ = 0;
  std::size_t in_flight_ = 0;  // calls submitted whose answer is not written yet
  bool writing_ = false;
  bool closed_ = false;
};

struct IpcServer::Impl {
  std::shared_ptr<Core> core;
  std::shared_ptr<Acceptor> acceptor;
  std::filesystem::path path;
  ino_t inode = 0;
  int lock_fd = -1;

  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

namespace {

// The live instance holds the lock for as long as it serves the socket; the
// kernel drops it when the process ends, however it ends. Nothing is asked of
// the socket itself: connecting to it can block, and a socket between bind
// and listen looks dead.
Result<int> take_instance_lock(const std::filesystem::path& dir, const std::filesystem::path& socket) {
  const std::filesystem::path path = dir / lock_file_name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::msg(std::strerror(errno)).context("ipc-lock-open-failed path=" + path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail("ipc-socket-in-use path=" + socket.string() + " (another instance is running)");
    return fail(Error::msg(std::strerror(err)).context("ipc-lock-failed path=" + path.string()));
  }
  return fd;
}

// With the lock held, a socket file there was left by an instance that ended.
Result<void> remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::msg(std::strerror(errno)).context("ipc-socket-unusable path=" + path.string()));
  }
  if (!S_ISSOCK(st.st_mode)) return fail("ipc-socket-path-occupied path=" + path.string() + " (not a socket)");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::msg(std::strerror(errno)).context("ipc-socket-remove-stale-failed path=" + path.string()));
  return {};
}

asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<IpcServer::Core> core,
                                  asio::io_context::executor_type io) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    set_cloexec(socket.native_handle());
    auto connection = std::make_shared<Connection>(std::move(socket), core);
    {
      std::lock_guard lock(core->mutex);
      if (core->stopped) co_return;
      std::erase_if(core->connections, [](const auto& c) { return c.expired(); });
      core->connections.push_back(connection);
    }
    connection->start();
  }
}

}  // namespace

Result<std::shared_ptr<IpcServer>> IpcServer::start(asio::io_context& io, const std::filesystem::path& dir,
                                                   Submit submit) {
  TRY(prepare_private_dir(dir));
  const std::filesystem::path path = dir / socket_file_name;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return fail("ipc-socket-path-too-long path=" + path.string());
  auto impl = std::make_unique<Impl>();
  impl->lock_fd = TRY(take_instance_lock(dir, path));
  TRY(remove_stale_socket(path));

  auto acceptor = std::make_shared<Acceptor>(asio::make_strand(io));
  boost::system::error_code ec;
  const auto failed = [&](std::string_view step) {
    return fail(Error::msg(ec.message()).context(std::string(step) + " path=" + path.string()));
  };
  acceptor->open(Protocol(), ec);
  if (ec) return failed("ipc-socket-open-failed");
  set_cloexec(acceptor->native_handle());
  acceptor->bind(Protocol::endpoint(path.native()), ec);
  if (ec) return failed("ipc-socket-bind-failed");
  // The directory already keeps others out; the file mode says the same.
  if (::chmod(path.c_str(), 0600) != 0) {
    ec.assign(errno, boost::system::system_category());
    ::unlink(path.c_str());
    return failed("ipc-socket-chmod-failed");
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return failed("ipc-socket-listen-failed");
  }
  struct stat st {};
  ::lstat(path.c_str(), &st);

  std::shared_ptr<IpcServer> server(new IpcServer());
  server->impl_ = std::move(impl);
  server->impl_->core = std::make_shared<Core>();
  server->impl_->core->submit = std::move(submit);
  server->impl_->acceptor = acceptor;
  server->impl_->path = path;
  server->impl_->inode = st.st_ino;
  asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, server->impl_->core, io.get_executor()),
                 report_exception);
  return server;
}

IpcServer::~IpcServer() { stop(); }

const std::filesystem::path& IpcServer::socket_path() const { return impl_->path; }

void IpcServer::broadcast(std::optional<std::string_view> target, std::string_view event, const JsonText& payload,
                          Delivery delivery) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->core->mutex);
    if (impl_->core->stopped) return;
    for (const auto& weak : impl_->core->connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  if (live.empty()) return;
  Line line = event_line(event, payload);
  std::optional<std::string> label;
  if (target) label.emplace(*target);
  std::shared_ptr<const std::string> state;
  if (delivery == Delivery::state) state = std::make_shared<const std::string>(event);
  for (const auto& c : live) c->send_event(line, label, state);
}

void IpcServer::on_handover(HandoverSink sink) {
  std::lock_guard lock(impl_->core->mutex);
  impl_->core->handover = std::move(sink);
}

void IpcServer::stop() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->core->mutex);
    if (impl_->core->stopped) return;
    impl_->core->stopped = true;
    for (const auto& weak : impl_->core->connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
    impl_->core->connections.clear();
  }
  asio::post(impl_->acceptor->get_executor(), [acceptor = impl_->acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  for (const auto& c : live) c->close();
  // Remove the file only while it is still the one we bound; then another
  // instance may take over.
  struct stat st {};
  if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_ino == impl_->inode) ::unlink(impl_->path.c_str());
  if (impl_->lock_fd >= 0) {
    ::close(impl_->lock_fd);
    impl_->lock_fd = -1;
  }
}

}  // namespace quenlo::shell::headless
