#include "service/http_server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "runtime/runtime.hpp"
#include "runtime/scope.hpp"
#include "runtime/sync.hpp"
#include "utils/memory.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Beast's reads take at most this much at a time.
constexpr size_t kReadBytes = 64 * 1024;
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool same_name(std::string_view a, std::string_view b) { return utils::ascii_lower(a) == utils::ascii_lower(b); }

bool has_method(const Route& route, std::string_view method) {
  for (const auto& m : route.methods)
    if (m == "*" || m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

// "GET, HEAD, POST": every method of the path, HEAD beside each GET.
std::string allow_header(const std::vector<const Route*>& routes) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& m) {
    if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(m);
  };
  for (const Route* r : routes)
    for (const auto& m : r->methods) {
      add(m);
      if (m == "GET") add("HEAD");
    }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void add_cors(Response& r) {
  r.set_header("Access-Control-Allow-Origin", "*");
  r.set_header("Access-Control-Expose-Headers", "*");
  r.set_header("Vary", std::string(kVary));
}

Response preflight() {
  Response r;
  r.set_header("Access-Control-Allow-Origin", "*");
  r.set_header("Access-Control-Allow-Methods", "*");
  r.set_header("Access-Control-Allow-Headers", "*");
  r.set_header("Vary", std::string(kVary));
  return r;
}

Response status_only(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// What the stop may do to a connection: an idle one or an endless response
// is cancelled, a request in progress is finished first.
enum class Phase { Idle, Busy, Streaming };

}  // namespace

struct Connection {
  explicit Connection(uint64_t turn) : waiting(turn) {}

  std::mutex m;
  Phase phase = Phase::Idle;  // guarded by m
  bool closing = false;       // guarded by m
  // While it waits for a request head (or lingers after a refusal): when it
  // began to, as a turn of the server's count. Such a connection may be
  // evicted at the cap, the lowest turn first. Guarded by m.
  std::optional<uint64_t> waiting;
  runtime::TaskScope scope;  // the connection's one task

  // Idle → Busy; false once the stop has come (then the connection closes).
  bool begin(Phase p) {
    std::lock_guard lk(m);
    if (closing) return false;
    phase = p;
    waiting.reset();
    return true;
  }
  void wait(uint64_t turn) {
    std::lock_guard lk(m);
    waiting = turn;
  }
  std::optional<uint64_t> waiting_since() {
    std::lock_guard lk(m);
    return closing ? std::nullopt : waiting;
  }
  // Closes it if it is still waiting; false when it has a request by now.
  bool evict() {
    std::lock_guard lk(m);
    if (closing || !waiting) return false;
    closing = true;
    scope.cancel();
    return true;
  }
  // Back to Idle; false once the stop has come.
  bool end() {
    std::lock_guard lk(m);
    phase = Phase::Idle;
    return !closing;
  }
  bool stopping() {
    std::lock_guard lk(m);
    return closing;
  }
  void stop() {
    std::lock_guard lk(m);
    closing = true;
    if (phase != Phase::Busy) scope.cancel();
  }
};

struct Server::State {
  State(utils::loopback::Socket s, Router r, Limits l)
      : socket(std::move(s)), router(std::move(r)), limits(l), changes(runtime::watch<uint64_t>(0)) {}

  utils::loopback::Socket socket;  // until serve() takes it
  const Router router;
  const Limits limits;

  std::mutex m;
  bool stopping = false;                         // guarded by m
  std::shared_ptr<tcp::acceptor> acceptor;       // guarded by m, once serving
  // The stop's close and the serving loop's own may come on two threads at
  // once: the second would find the first half done.
  std::mutex close_m;
  std::unordered_set<std::shared_ptr<Connection>> open;  // guarded by m
  std::atomic<uint64_t> turns{0};                        // orders the waits of Connection::waiting
  // Bumped whenever a connection closes, begins to wait again, or the stop comes.
  std::pair<runtime::WatchSender<uint64_t>, runtime::WatchReceiver<uint64_t>> changes;

  void changed() {
    changes.first.send_if_modified([](uint64_t& v) {
      ++v;
      return true;
    });
  }
  void close_acceptor(tcp::acceptor& a) {
    std::lock_guard lk(close_m);
    boost::system::error_code ignored;
    a.close(ignored);
  }
  size_t count() {
    std::lock_guard lk(m);
    return open.size();
  }
  uint64_t turn() { return turns.fetch_add(1); }
  // A connection that had a request waits again: a paused accept may evict it now.
  void waits_again(Connection& c) {
    c.wait(turn());
    changed();
  }
  // The connection that has waited longest for a request head; null when none waits.
  std::shared_ptr<Connection> longest_waiting() {
    std::lock_guard lk(m);
    std::shared_ptr<Connection> oldest;
    uint64_t oldest_turn = std::numeric_limits<uint64_t>::max();
    for (const auto& c : open) {
      const auto since = c->waiting_since();
      if (since && *since < oldest_turn) {
        oldest_turn = *since;
        oldest = c;
      }
    }
    return oldest;
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Counts a connection out however its task ends (finished, cancelled, or
// destroyed by a runtime that shuts down).
class Leave {
 public:
  Leave(StatePtr s, std::shared_ptr<Connection> c) : s_(std::move(s)), c_(std::move(c)) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() {
    {
      std::lock_guard lk(s_->m);
      s_->open.erase(c_);
    }
    s_->changed();
  }

 private:
  StatePtr s_;
  std::shared_ptr<Connection> c_;
};

class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, std::chrono::seconds timeout) : stream_(stream), timeout_(timeout) {}
  runtime::Task<bool> write(std::string chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(chunk)), kAwait);
    (void)n;
    if (ec) failed_ = true;
    if (chunk.size() >= utils::kLargeTextBytes) {
      std::string().swap(chunk);
      utils::give_back_free_memory();
    }
    co_return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::seconds timeout_;
  bool failed_ = false;
};

// `head_fields`: the fields of the head; a chunked body's trailer fields,
// which the parser adds after them, are not headers.
Request to_request(http::request<http::string_body>& req, size_t head_fields, const std::string& peer) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : req) {
    if (out.headers.size() == head_fields) break;
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(req.body());
  out.peer = peer;
  return out;
}

// The head every answer shares: its status, its headers and whether the
// connection stays open.
template <class Body>
http::response<Body> response_head(const Response& r, bool keep_alive) {
  http::response<Body> res{static_cast<http::status>(r.status), 11};
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  return res;
}

runtime::Task<bool> write_response(beast::tcp_stream& stream, const Limits& limits, Response& r, bool head,
                                   bool keep_alive) {
  if (r.shared_body) {
    // The maker keeps the text alive (and its memory): it goes out as it is.
    const std::shared_ptr<const std::string> text = r.shared_body;
    auto res = response_head<http::span_body<const char>>(r, keep_alive);
    if (!head) res.body() = http::span_body<const char>::value_type(text->data(), text->size());
    res.content_length(text->size());
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, kAwait);
    (void)n;
    co_return !ec;
  }
  auto res = response_head<http::string_body>(r, keep_alive);
  // HEAD: the GET's length and no body (prepare_payload would write 0).
  const size_t length = r.body.size();
  if (!head) res.body() = std::move(r.body);
  res.content_length(length);
  stream.expires_after(limits.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, kAwait);
  (void)n;
  // A large answer (a whole file list) was built from copies the allocator
  // keeps: handed back once it is out.
  if (length >= utils::kLargeTextBytes) {
    std::string().swap(res.body());
    utils::give_back_free_memory();
  }
  co_return !ec;
}

// A body of known length: the head, then the source's pieces until the
// length is reached.
runtime::Task<bool> write_source(beast::tcp_stream& stream, const Limits& limits, Response& r, bool head,
                                 bool keep_alive) {
  auto res = response_head<http::empty_body>(r, keep_alive);
  res.content_length(r.source->length);
  http::response_serializer<http::empty_body> serializer(res);
  stream.expires_after(limits.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwait);
  (void)n;
  if (ec) co_return false;
  if (head) co_return true;
  std::uint64_t left = r.source->length;
  while (left > 0) {
    const std::string_view piece = co_await r.source->next();
    if (piece.empty() || piece.size() > left) co_return false;
    stream.expires_after(limits.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece), kAwait);
    (void)wn;
    if (wec) co_return false;
    left -= piece.size();
  }
  co_return true;
}

// The endless body: the head with chunked encoding, then the chunks until the
// body returns or the connection fails.
runtime::Task<void> write_stream(beast::tcp_stream& stream, const Limits& limits, Response& r) {
  auto res = response_head<http::empty_body>(r, false);
  res.chunked(true);
  http::response_serializer<http::empty_body> head(res);
  stream.expires_after(limits.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, head, kAwait);
  (void)n;
  if (ec) co_return;
  ChunkWriter writer(stream, limits.write_timeout);
  co_await r.stream(writer);
  if (writer.failed()) co_return;
  stream.expires_after(limits.write_timeout);
  auto [ec2, n2] = co_await asio::async_write(stream, http::make_chunk_last(), kAwait);
  (void)ec2;
  (void)n2;
}

// A Transfer-Encoding of "chunked" alone: the one coding read here.
bool only_chunked(beast::string_view value) {
  const http::token_list codings{value};
  return std::distance(codings.begin(), codings.end()) == 1 && beast::iequals(*codings.begin(), "chunked");
}

// One request that the route table answers: the route, or the reply that
// stands in for it.
struct Routed {
  const Route* route = nullptr;
  std::optional<Response> reply;
};

Routed route_request(const Router& router, const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view method(req.method_string().data(), req.method_string().size());
  std::vector<const Route*> matches;
  for (const auto& r : router.routes())
    if (r.path == path) matches.push_back(&r);
  if (matches.empty()) return {.reply = status_only(404)};
  const bool cors = std::any_of(matches.begin(), matches.end(), [](const Route* r) { return r->cors; });
  if (cors && method == "OPTIONS" && req.find("Access-Control-Request-Method") != req.end())
    return {.reply = preflight()};
  for (const Route* r : matches)
    if (has_method(*r, method)) return {.route = r, .reply = std::nullopt};
  Response refused = status_only(405);
  refused.set_header("Allow", allow_header(matches));
  if (cors) add_cors(refused);
  return {.reply = std::move(refused)};
}

bool expects_continue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && same_name(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

runtime::Task<Response> call_handler(const Route& route, Request request) {
  std::exception_ptr thrown;
  try {
    Response r = co_await route.handler(std::move(request));
    co_return r;
  } catch (...) {
    thrown = std::current_exception();
  }
  // A cancellation is the stop's, not a failure of the handler.
  if (runtime::is_cancellation(thrown)) std::rethrow_exception(thrown);
  runtime::report_panic(thrown);
  co_return status_only(500);
}

Response refused_body(const Router& router, const Route& route, unsigned status, std::string cause) {
  const BodyRefusal* refuse = router.body_refusal(route);
  return refuse ? (*refuse)(status, std::move(cause)) : status_only(status);
}

// After a refusal that leaves the request's body unread. Closing at once
// would make the kernel answer the unread bytes with a reset, which can
// destroy the refusal before the client has read it: half-close instead and
// drop what still comes, for a bounded time. The stop, or a client that
// needs the place at the connection cap, may cut it short.
constexpr std::chrono::seconds kLingerTime{5};

runtime::Task<void> drain_before_close(beast::tcp_stream& stream, Server::State& s, Connection& conn) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!conn.end()) co_return;
  s.waits_again(conn);
  stream.expires_after(kLingerTime);
  std::array<char, 16384> sink;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    (void)n;
    if (ec) break;
  }
}

runtime::Task<void> run_connection(StatePtr s, std::shared_ptr<Connection> conn, int fd, std::string peer) {
  Leave leave(s, conn);
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  boost::system::error_code assign_error;
  stream.socket().assign(tcp::v4(), fd, assign_error);
  if (assign_error) {
    ::close(fd);
    co_return;
  }
  // Replies and stream frames go out whole as soon as they are written: with
  // Nagle's rule a frame after an unacknowledged one waits for the client's
  // delayed ACK (40 ms on Linux).
  boost::system::error_code no_delay_error;
  stream.socket().set_option(tcp::no_delay(true), no_delay_error);
  const Limits& limits = s->limits;
  // Bounded: what waits unparsed in it is a head or a chunk's size line or
  // trailer, which the parser otherwise lets grow without end.
  beast::flat_buffer buffer(limits.header_bytes + kReadBytes);
  bool first = true;
  while (true) {
    if (!first) s->waits_again(*conn);
    if (!first && buffer.size() == 0) {
      // Keep-alive: wait for the next request's first bytes.
      stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_bytes));
    // The route decides the body's limit, once the header is read.
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    stream.expires_after(limits.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    (void)n;
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::eof)
      break;
    if (ec) {
      // Unreadable (or too large a header): refused, and the connection closes.
      if (!conn->begin(Phase::Busy)) break;
      Response refused = status_only(ec == http::error::header_limit ? 431 : 400);
      if (co_await write_response(stream, limits, refused, false, false))
        co_await drain_before_close(stream, *s, *conn);
      break;
    }
    if (!conn->begin(Phase::Busy)) break;
    auto& req = parser.get();
    const size_t head_fields = static_cast<size_t>(std::distance(req.begin(), req.end()));
    const bool head = req.method() == http::verb::head;
    Routed routed = route_request(s->router, parser);
    // The announced length (the body is not read yet); a chunked body has
    // none and is measured as it is read.
    const auto length = parser.content_length();
    const auto coding = req.find(http::field::transfer_encoding);
    const bool has_body = coding != req.end() || (length && *length > 0);
    if (!routed.reply && coding != req.end() && !only_chunked(coding->value()))
      routed.reply = status_only(501);
    if (!routed.reply && length && *length > routed.route->body_limit)
      routed.reply = refused_body(s->router, *routed.route, 413, "length limit exceeded");
    if (routed.reply) {
      // The body (if any) stays unread: refused at once, even with Expect, and closed.
      const bool keep = !has_body && req.keep_alive() && conn->end();
      const bool written = co_await write_response(stream, limits, *routed.reply, head, keep);
      if (written && has_body) co_await drain_before_close(stream, *s, *conn);
      if (!written || !keep) break;
      continue;
    }
    const Route& route = *routed.route;
    if (has_body) {
      if (expects_continue(req)) {
        stream.expires_after(limits.write_timeout);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
        (void)wn;
        if (wec) break;
      }
      parser.body_limit(route.body_limit);
      stream.expires_after(limits.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
      (void)bn;
      if (bec) {
        Response refused = bec == http::error::body_limit ? refused_body(s->router, route, 413, "length limit exceeded")
                                                          : refused_body(s->router, route, 400, bec.message());
        if (co_await write_response(stream, limits, refused, false, false))
          co_await drain_before_close(stream, *s, *conn);
        break;
      }
    }
    const bool wants_keep_alive = req.keep_alive();
    Request request = to_request(req, head_fields, peer);
    Response response = co_await call_handler(route, std::move(request));
    if (route.cors) add_cors(response);
    if (response.stream && !head) {
      if (!conn->begin(Phase::Streaming)) break;
      co_await write_stream(stream, limits, response);
      break;
    }
    const bool keep = wants_keep_alive && conn->end();
    bool written = false;
    if (response.source) {
      written = co_await write_source(stream, limits, response, head, keep);
    } else {
      written = co_await write_response(stream, limits, response, head, keep);
    }
    if (!written || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Waits until `c` has closed; false when the watch has gone.
runtime::Task<bool> closed(Server::State& s, runtime::WatchReceiver<uint64_t>& changes,
                           const std::shared_ptr<Connection>& c) {
  while (true) {
    {
      std::lock_guard lk(s.m);
      if (!s.open.contains(c)) co_return true;
    }
    if (!co_await changes.changed()) co_return false;
  }
}

// Ends serving however serve() ends: no new connection, and the open ones
// are asked to close.
class StopOnExit {
 public:
  explicit StopOnExit(Server& server) : server_(server) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { server_.stop(); }

 private:
  Server& server_;
};

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return std::string_view(v);
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers)
    if (same_name(n, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void Router::add(Route route) { add(std::move(route), nullptr); }

void Router::add(Route route, BodyRefusal refuse) {
  routes_.push_back(std::move(route));
  refusals_.push_back(std::move(refuse));
}

void Router::merge(Router other) {
  for (std::size_t i = 0; i < other.routes_.size(); ++i) add(std::move(other.routes_[i]), std::move(other.refusals_[i]));
}

const BodyRefusal* Router::body_refusal(const Route& route) const {
  if (routes_.empty() || &route < routes_.data() || &route >= routes_.data() + routes_.size()) return nullptr;
  const BodyRefusal& refuse = refusals_[static_cast<std::size_t>(&route - routes_.data())];
  return refuse ? &refuse : nullptr;
}

std::shared_ptr<Server> Server::create(utils::loopback::Socket socket, Router router, Limits limits) {
  return std::shared_ptr<Server>(new Server(std::make_shared<State>(std::move(socket), std::move(router), limits)));
}

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { stop(); }

size_t Server::connections() const { return s_->count(); }

void Server::stop() {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(s_->m);
    s_->stopping = true;
    acceptor = s_->acceptor;
    open.assign(s_->open.begin(), s_->open.end());
  }
  if (acceptor) {
    // On the acceptor's own executor: a close there ends a pending accept.
    auto close = [s = s_, acceptor] { s->close_acceptor(*acceptor); };
    asio::post(acceptor->get_executor(), std::move(close));
  }
  for (auto& c : open) c->stop();
  s_->changed();
}

runtime::Task<Result<void>> Server::serve() {
  StatePtr s = s_;
  StopOnExit stop_on_exit(*this);
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  {
    boost::system::error_code ec;
    acceptor->assign(tcp::v4(), s->socket.get(), ec);
    if (ec) co_return fail(ec.message());
    (void)s->socket.release();
  }
  {
    std::lock_guard lk(s->m);
    if (s->stopping) co_return Result<void>{};
    s->acceptor = acceptor;
  }
  runtime::WatchReceiver<uint64_t> changes = s->changes.first.subscribe();
  Result<void> outcome;
  while (true) {
    bool stopping = false;
    size_t open = 0;
    {
      std::lock_guard lk(s->m);
      stopping = s->stopping;
      open = s->open.size();
    }
    if (stopping) break;
    if (open >= s->limits.max_connections) {
      // At the cap, with no connection waiting for a head, accepting pauses
      // until one closes or waits again (or the stop).
      if (!s->longest_waiting()) {
        if (!co_await changes.changed()) break;
        continue;
      }
      // Else a client that comes takes the place of the one that has waited
      // longest: a crowd that sends no request holds no one else out.
      auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
      if (wec == asio::error::operation_aborted || wec == asio::error::bad_descriptor) break;
      if (wec) {
        outcome = fail(wec.message());
        break;
      }
      std::shared_ptr<Connection> evicted = s->longest_waiting();
      if (!evicted || !evicted->evict()) continue;
      if (!co_await closed(*s, changes, evicted)) break;
      continue;
    }
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors or memory, or a peer that left: try the next one.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        if (ec != asio::error::connection_aborted && !co_await changes.changed()) break;
        continue;
      }
      outcome = fail(ec.message());
      break;
    }
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    const int fd = socket.release(ignored);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto conn = std::make_shared<Connection>(s->turn());
    {
      std::lock_guard lk(s->m);
      if (s->stopping) {
        ::close(fd);
        break;
      }
      s->open.insert(conn);
    }
    runtime::Task<void> task = run_connection(s, conn, fd, std::move(peer));
    if (!conn->scope.spawn(std::move(task))) {
      ::close(fd);
      std::lock_guard lk(s->m);
      s->open.erase(conn);
    }
  }
  s->close_acceptor(*acceptor);
  stop();
  // Every connection closes: idle ones and endless responses at once, the
  // others after their response.
  while (s->count() > 0) {
    if (!co_await changes.changed()) break;
  }
  co_return outcome;
}

}  // namespace quenlo::service::http_server
