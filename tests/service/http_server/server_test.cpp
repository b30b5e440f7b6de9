#include "service/http_server/server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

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
constexpr size_t kEchoLimit = 64;

runtime::Task<Response> hello(Request) {
  Response r;
  r.set_header("Content-Type", "text/plain");
  r.body = "hello";
  co_return r;
}

// A body kept by the handler's maker, sent without a copy.
runtime::Task<Response> shared(Request) {
  static const auto text = std::make_shared<const std::string>("kept text");
  Response r;
  r.set_header("Content-Type", "text/plain");
  r.shared_body = text;
  co_return r;
}

// Answers the size of the body it was given.
runtime::Task<Response> count_body(Request request) {
  Response r;
  r.body = std::to_string(request.body.size());
  co_return r;
}

// Echoes the body, and tells whether the request had a header X-Late.
runtime::Task<Response> echo(Request request) {
  Response r;
  r.body = std::move(request.body);
  if (request.header("X-Late")) r.set_header("X-Late-Seen", "yes");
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

std::string hex(size_t n) {
  std::array<char, 16> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n, 16).ptr;
  return std::string(digits.data(), end);
}

// A chunked body of these chunks, each with its size line, then the last
// chunk and the trailer.
std::string chunked(std::initializer_list<std::string_view> chunks, std::string_view trailer = "") {
  std::string out;
  for (std::string_view c : chunks) out += hex(c.size()) + "\r\n" + std::string(c) + "\r\n";
  return out + "0\r\n" + std::string(trailer) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : rt_(4) { runtime::Runtime::set_current(&rt_); }
  ~ServerTest() override {
    // A test that failed early may leave a handler held: the stop would wait for it.
    (void)gate_->ch.first.try_send(1);
    if (server_) server_->stop();
    if (served_.valid()) served_.wait();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  void start(Limits limits = {}) {
    Router router;
    router.add({.path = "/cors", .methods = {"GET"}, .handler = hello, .cors = true, .body_limit = 0});
    router.add({.path = "/plain", .methods = {"GET"}, .handler = hello, .cors = false, .body_limit = 0});
    router.add({.path = "/shared", .methods = {"GET"}, .handler = shared, .cors = false, .body_limit = 0});
    router.add({.path = "/upload", .methods = {"POST"}, .handler = count_body, .cors = false, .body_limit = kUploadLimit});
    router.add({.path = "/any", .methods = {"*"}, .handler = hello, .cors = false, .body_limit = 0});
    router.add({.path = "/echo", .methods = {"POST"}, .handler = echo, .cors = false, .body_limit = kEchoLimit});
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

  // A kept body answers the same way, twice on one connection.
  ASSERT_TRUE(c.send("HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /shared HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /shared HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto shared_head = c.read_response(true);
  EXPECT_EQ(shared_head.header("Content-Length"), "9");
  for (int i = 0; i < 2; ++i) {
    auto again = c.read_response();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "kept text");
  }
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

TEST_F(ServerTest, AChunkedBodyIsReadUpToTheRouteLimit) {
  start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  const std::string half(kEchoLimit / 2, 'a');
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool late_seen;  // the handler saw a header X-Late
  } cases[] = {
      {"two_chunks", head + "\r\n" + chunked({"hello", " world"}), 200, "hello world", false},
      {"empty", head + "\r\n" + chunked({}), 200, "", false},
      {"at_the_limit", head + "\r\n" + chunked({half, half}), 200, half + half, false},
      {"extension", head + "\r\n5;name=\"v\"\r\nhello\r\n0\r\n\r\n", 200, "hello", false},
      {"header_seen", head + "X-Late: 1\r\n\r\n" + chunked({"hi"}), 200, "hi", true},
      // A trailer's fields are no headers.
      {"trailer_not_a_header", head + "\r\n" + chunked({"hi"}, "X-Late: 1\r\n"), 200, "hi", false},
      {"past_the_limit_in_sum", head + "\r\n" + chunked({half, half, "b"}), 413, "", false},
      {"one_chunk_past_the_limit", head + "\r\n" + hex(kUploadLimit) + "\r\n", 413, "", false},
      {"route_without_body", "POST /any HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"x"}),
       413, "", false},
      {"size_not_hex", head + "\r\nzz\r\nhello\r\n0\r\n\r\n", 400, "", false},
      {"data_longer_than_its_size", head + "\r\n3\r\nhello\r\n0\r\n\r\n", 400, "", false},
      {"size_overflows", head + "\r\n10000000000000000\r\n", 400, "", false},
      // A size line that never ends is not buffered without end.
      {"endless_size_line", head + "\r\n5;" + std::string(256 * 1024, 'e'), 400, "", false},
      {"content_length_too", head + "Content-Length: 5\r\n\r\n" + chunked({"hello"}), 400, "", false},
      {"other_coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                           chunked({"hello"}),
       501, "", false},
      {"coding_without_chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello", 501, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.request));
    const auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("X-Late-Seen").has_value(), c.late_seen);
    // A body read whole leaves the connection open for the next request; a
    // refused one closes it.
    if (c.status == 200) {
      ASSERT_TRUE(conn.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(conn.read_response().status, 200);
    } else {
      conn.finish_sending();
      EXPECT_TRUE(conn.closed_by_peer());
      EXPECT_FALSE(conn.reset_by_peer());
    }
  }

  // With Expect, the chunks come after the interim answer.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.send(head + "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(conn.read_response().status, 100);
  ASSERT_TRUE(conn.send(chunked({"after", " continue"})));
  const auto r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "after continue");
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
      {"chunked_over_the_limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(kUploadLimit + 1) + "\r\n", 413},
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

// A connection with a whole request keeps its place; once it waits for the
// next request, a client that waits at the cap takes it.
TEST_F(ServerTest, AcceptingPausesAtTheConnectionCapWhileEveryConnectionHasARequest) {
  Limits limits = with_max_connections(1);
  limits.idle_timeout = 600s;  // the first's place is never freed by its deadline here
  start(limits);
  RawConnection first(port_);
  ASSERT_TRUE(first.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test_support::eventually([&] { return gate_->entered.load() == 1; }, 60s));
  RawConnection second(port_);  // queued by the system, not accepted
  ASSERT_TRUE(second.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(gate_->ch.first.try_send(1), runtime::TrySend::ok);
  const auto finished = first.read_response();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "finished");
  // The first stays open on its side, idle between requests.
  ASSERT_EQ(second.read_response().status, 200);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(first.pending().empty());
}

// Clients that connect and send no whole head hold no one out: at the cap,
// the one that has waited longest gives way to a new one, while requests in
// progress and streams keep their places. The flood's head deadline is far
// beyond the time a client waits for its answer here, so only eviction can
// let the client in.
TEST_F(ServerTest, AFloodWithoutRequestsHoldsNoClientOut) {
  constexpr size_t kCap = 4;
  Limits limits = with_max_connections(kCap);
  limits.header_timeout = 600s;
  limits.idle_timeout = 600s;
  start(limits);
  RawConnection busy(port_);
  ASSERT_TRUE(busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test_support::eventually([&] { return gate_->entered.load() == 1; }, 60s));
  RawConnection streaming(port_);
  ASSERT_TRUE(streaming.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(streaming.read_until("data: first"));
  ASSERT_TRUE(test_support::eventually([&] { return stream_gate_->entered.load() == 1; }, 60s));

  // Twice the cap: silent ones and half heads, all held to the end.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (size_t i = 0; i < 2 * kCap; ++i) {
    flood.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(flood.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(flood.back()->send("GET /plain HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  RawConnection client(port_);
  ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto r = client.read_response();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_LE(server_->connections(), kCap);

  // Neither the request in progress nor the stream gave way.
  EXPECT_EQ(gate_->ch.first.try_send(1), runtime::TrySend::ok);
  const auto finished = busy.read_response();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "finished");
  EXPECT_EQ(stream_gate_->ch.first.try_send(1), runtime::TrySend::ok);
  EXPECT_TRUE(streaming.read_until("\r\n0\r\n\r\n"));
  // The oldest of the flood were closed without an answer.
  EXPECT_TRUE(flood.front()->closed_by_peer());
  EXPECT_TRUE(flood.front()->pending().empty());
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
