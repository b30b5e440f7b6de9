#pragma once
// A small HTTP/1.1 server for the loopback interface: exact-path routes,
// permissive CORS per route, HEAD for every GET, bounded requests (bodies
// by Content-Length or chunked) and a stop that lets responses in progress
// finish. It knows no feature: routes come from the caller. Beast stays
// inside server.cpp.
//
//   Router router;
//   router.add({.path = "/hello", .methods = {"GET"}, .handler = hello, .cors = true});
//   auto server = TRY(Server::create(std::move(socket), std::move(router)));
//   co_await server->serve();     // until server->stop()
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "utils/loopback.hpp"

namespace quenlo::service::http_server {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // path and query
  std::string path;    // the target without its query
  std::vector<Header> headers;
  std::string body;
  std::string peer;  // "127.0.0.1:54321"

  // The first header of that name (names compare without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Writes the chunks of an endless response.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the peer is gone or the server stops; then the stream ends.
  virtual runtime::Task<bool> write(std::string chunk) = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // A body its maker keeps (a whole listing), sent as it is instead of
  // `body`, without a copy.
  std::shared_ptr<const std::string> shared_body;
  // An endless body (an event stream): sent in chunks while this runs. It is
  // cancelled when the server stops, unlike an ordinary response, which is
  // always finished.
  std::function<runtime::Task<void>(StreamWriter&)> stream;
  // A body of known length read piece by piece (a file), each piece sent
  // before the next is read; HEAD reads none. A piece stays valid until the
  // next call, so one buffer serves them all. A piece that is empty or too
  // long ends the response short and closes the connection.
  struct Source {
    std::uint64_t length = 0;
    std::function<runtime::Task<std::string_view>()> next;
  };
  std::optional<Source> source;

  // Replaces a header of that name, or adds it.
  void set_header(std::string name, std::string value);
};

using Handler = std::function<runtime::Task<Response>(Request)>;

struct Route {
  std::string path;                  // matched exactly
  std::vector<std::string> methods;  // "GET" answers HEAD too; "*" every method
  Handler handler;
  // Permissive CORS: the three headers on every response, preflights answered here.
  bool cors = false;
  size_t body_limit = 0;  // bytes a request body may have
};

// The reply for a body a route cannot read whole: longer than its body_limit
// (413, cause "length limit exceeded") or unreadable (400, the cause).
using BodyRefusal = std::function<Response(unsigned status, std::string cause)>;

class Router {
 public:
  // A later route for the same path and method is not reached.
  void add(Route route);
  // A route whose unreadable bodies get `refuse`'s reply, not the status alone.
  void add(Route route, BodyRefusal refuse);
  // All routes of another router.
  void merge(Router other);
  const std::vector<Route>& routes() const { return routes_; }
  // The body refusal of one of routes(); null when it has none.
  const BodyRefusal* body_refusal(const Route& route) const;

 private:
  std::vector<Route> routes_;
  std::vector<BodyRefusal> refusals_;  // one per route, empty when unset
};

struct Limits {
  size_t header_bytes = 8 * 1024;
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds body_timeout{30};
  std::chrono::seconds idle_timeout{60};
  std::chrono::seconds write_timeout{30};
  // At the cap a waiting client takes the place of the connection that has
  // waited longest for a request head; when every connection has a whole
  // request (or streams), accepting pauses.
  size_t max_connections = 512;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Takes a listening, non-blocking socket (utils::loopback::listen).
  static std::shared_ptr<Server> create(utils::loopback::Socket socket, Router router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until stop(); then stops accepting, closes idle
  // connections and endless responses at once, lets responses in progress
  // finish, and returns once every connection has closed. Fails when the
  // listener cannot join the runtime or accepting fails for good. Once only.
  runtime::Task<Result<void>> serve();

  // From any thread; idempotent. serve() may not have started yet.
  void stop();

  // Connections open now.
  size_t connections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace quenlo::service::http_server
