#include "service/http_server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace quenlo::service::http_server {
namespace {

using test_support::RawConnection;
using test_support::raw_exchange;
using namespace std::chrono_literals;

constexpr size_t kUploadLimit = 2 * 1024 * 1024;

runtime::Task<Response> hello(Request) {
  Response r;
  r.set_header("Content-Type", "text/plain");
  r.body = "hello";
  co_return r;
}

// Answers the size of the body it was given.
runtime::Task<Response> count_body(Request request) {
  Response r;
  r.body = std::to_string(request.body.size());
  co_return r;
}

// A handler that waits until the test lets it go.
struct Gate {
  std::pair<runtime::Sender<int>, runtime::Receiver<int>> ch = runtime::channel<int>(1);
  std::atomic<int> entered{0};
};

runtime::Task<Response> held(std::shared_ptr<Gate> gate) {
  ++gate->entered;
  co_await gate->ch.second.recv();
  Response r;
  r.body = "finished";
  co_return r;
}

// One chunk, then nothing more, ever: the stop must end it.
runtime::Task<void> endless(std::shared_ptr<Gate> gate, StreamWriter& out) {
  co_await out.write("data: first\n\n");
  ++gate->entered;
  co_await gate->ch.second.recv();
}

runtime::Task<Response> events(std::shared_ptr<Gate> gate) {
  Response r;
  r.set_header("Content-Type", "text/event-stream");
  r.stream = [gate](StreamWriter& out) { return endless(gate, out); };
  co_return r;
}

Limits with_max_connections(size_t n) {
  Limits l;
  l.max_connections = n;
  return l;
}

Limits with_header_timeout(std::chrono::seconds t) {
  Limits l;
  l.header_timeout = t;
  return l;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : rt_(4) { runtime::Runtime::set_current(&rt_); }
  ~ServerTest() override {
    if (server_) server_->stop();
    if (served_.valid()) served_.wait();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  void start(Limits limits = {}) {
    Router router;
    router.add({.path = "/cors", .methods = {"GET"}, .handler = hello, .cors = true, .body_limit = 0});
    router.add({.path = "/plain", .methods = {"GET"}, .handler = hello, .cors = false, .body_limit = 0});
    router.add({.path = "/upload", .methods = {"POST"}, .handler = count_body, .cors = false, .body_limit = kUploadLimit});
    router.add({.path = "/any", .methods = {"*"}, .handler = hello, .cors = false, .body_limit = 0});
    Handler hold = [gate = gate_](Request) { return held(gate); };
    router.add({.path = "/held", .methods = {"GET"}, .handler = hold, .cors = false, .body_limit = 0});
    Handler stream = [gate = stream_gate_](Request) { return events(gate); };
    router.add({.path = "/events", .methods = {"GET"}, .handler = stream, .cors = false, .body_limit = 0});
    auto socket = utils::loopback::listen(0);
    ASSERT_TRUE(socket) << socket.error().render();
    port_ = *utils::loopback::local_port(*socket);
    server_ = Server::create(std::move(*socket), std::move(router), limits);
    served_ = boost::asio::co_spawn(rt_.io(), server_->serve(), boost::asio::use_future);
  }

  // serve() has returned, successfully.
  void expect_served() {
    ASSERT_EQ(served_.wait_for(120s), std::future_status::ready);
    auto r = served_.get();
    EXPECT_TRUE(r) << r.error().render();
  }

  runtime::Runtime rt_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> stream_gate_ = std::make_shared<Gate>();
  std::shared_ptr<Server> server_;
  std::future<Result<void>> served_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RoutesMethodsCorsAndRefusals) {
  start();
  const std::string big(9 * 1024, 'x');
  const struct {
    const char* name;
    std::string request;
    bool head;
    int status;
    std::string body;
    bool cors;
    std::optional<std::string> allow;
  } cases[] = {
      {"get_cors", "GET /cors HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "hello", true, std::nullopt},
      {"get_query", "GET /cors?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "hello", true, std::nullopt},
      {"get_plain", "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "hello", false, std::nullopt},
      {"post_refused", "POST /cors HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", false, 405, "", true,
       "GET, HEAD"},
      {"unknown_path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", false, 404, "", false, std::nullopt},
      {"any_method_delete", "DELETE /any HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "hello", false, std::nullopt},
      {"any_method_unknown", "PURGE /any HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "hello", false, std::nullopt},
      {"trailing_slash", "GET /cors/ HTTP/1.1\r\nHost: x\r\n\r\n", false, 404, "", false, std::nullopt},
      {"get_on_post_route", "GET /upload HTTP/1.1\r\nHost: x\r\n\r\n", false, 405, "", false, "POST"},
      {"header_too_large", "GET /cors HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", false, 431, "", false,
       std::nullopt},
      {"unparsable", "NOT HTTP AT ALL\r\n\r\n", false, 400, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(port_, c.request, c.head);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Length").value_or("?"), std::to_string(c.body.size())) << c.name;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").has_value(), c.cors) << c.name;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.name;
    if (c.cors) {
      EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*") << c.name;
      EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers") << c.name;
    }
  }
}

TEST_F(ServerTest, HeadAnswersTheGetHeadersWithoutBody) {
  start();
  RawConnection c(port_);
  ASSERT_TRUE(c.send("HEAD /cors HTTP/1.1\r\nHost: x\r\n\r\nGET /cors HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(true);
  auto get = c.read_response();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(head.header("Content-Type"), "text/plain");
  EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
  // Nothing between the HEAD's head and the next response: no body was sent.
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
}

TEST_F(ServerTest, PreflightIsAnsweredByTheCorsLayer) {
  start();
  auto r = raw_exchange(port_,
                        "OPTIONS /cors HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\n"
                        "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-y\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  for (const char* name :
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
    EXPECT_EQ(r.header(name), "*") << name;
  EXPECT_FALSE(r.header("Access-Control-Allow-Credentials"));
  // A route without CORS has no preflight: OPTIONS is just another method.
  EXPECT_EQ(raw_exchange(port_, "OPTIONS /plain HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: GET\r\n\r\n")
                .status,
            405);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  const std::string body(1536 * 1024, 'b');
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    // The client waits for this before it sends the body.
    EXPECT_EQ(c.read_response().status, 100);
    ASSERT_TRUE(c.send(body));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(body.size()));
  }
  // Too large, or no such route: refused at once, without waiting for the body.
  for (const char* path : {"/upload", "/nope"}) {
    RawConnection c(port_);
    ASSERT_TRUE(c.send(std::string("POST ") + path +
                       " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(kUploadLimit + 1) + "\r\n\r\n"));
    EXPECT_EQ(c.read_response().status, std::string_view(path) == "/upload" ? 413 : 404) << path;
    EXPECT_TRUE(c.closed_by_peer()) << path;
  }
}

// A client that sends its whole body before it reads (as most do) must still
// get the refusal: the server reads and drops the rest instead of resetting.
TEST_F(ServerTest, ARefusedBodyIsDrainedSoTheRefusalArrives) {
  start();
  const std::string part(64 * 1024, 'b');
  const std::string oversized = "\r\nHost: x\r\nContent-Length: " + std::to_string(kUploadLimit + 1) + "\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"over_the_limit", "POST /upload HTTP/1.1" + oversized, 413},
      {"no_such_route", "POST /nope HTTP/1.1" + oversized, 404},
      {"header_too_large", "GET /cors HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9 * 1024, 'x') + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.head + part));
    EXPECT_EQ(conn.read_response().status, c.status);
    // The rest still goes out, then the server closes without a reset.
    for (size_t sent = part.size(); sent <= kUploadLimit; sent += part.size()) ASSERT_TRUE(conn.send(part));
    conn.finish_sending();
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_FALSE(conn.reset_by_peer());
  }
}

TEST_F(ServerTest, StopFinishesResponsesInProgressAndClosesIdleConnections) {
  start();
  RawConnection idle(port_);
  ASSERT_TRUE(idle.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.read_response().status, 200);
  RawConnection busy(port_);
  ASSERT_TRUE(busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test_support::eventually([&] { return gate_->entered.load() == 1; }, 60s));

  server_->stop();
  // The idle keep-alive connection closes at once, while the held one still works.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(gate_->ch.first.try_send(1), runtime::TrySend::ok);
  auto r = busy.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.header("Connection"), "close");
  expect_served();
  EXPECT_FALSE(RawConnection(port_).connected());
}

TEST_F(ServerTest, StopEndsAnEndlessResponse) {
  start();
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  ASSERT_TRUE(c.read_until("data: first"));
  ASSERT_TRUE(test_support::eventually([&] { return stream_gate_->entered.load() == 1; }, 60s));
  server_->stop();
  EXPECT_TRUE(c.closed_by_peer());
  expect_served();
}

TEST_F(ServerTest, AcceptingPausesAtTheConnectionCap) {
  start(with_max_connections(1));
  auto first = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(first->send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(first->read_response().status, 200);
  RawConnection second(port_);  // queued by the system, not accepted
  ASSERT_TRUE(second.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(server_->connections(), 1u);
  first.reset();
  EXPECT_EQ(second.read_response().status, 200);
}

TEST_F(ServerTest, AnUnfinishedHeaderIsClosedAtItsDeadline) {
  start(with_header_timeout(1s));
  RawConnection c(port_);
  ASSERT_TRUE(c.send("GET /plain HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(c.pending().empty());
}

}  // namespace
}  // namespace quenlo::service::http_server
