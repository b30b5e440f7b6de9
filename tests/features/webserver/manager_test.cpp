/*
 * Runs a Manager on real loopback sockets and checks how servers are started, kept, replaced and
 * restarted, what they serve, and what the two commands propose. The fixture registers routes
 * whose responses stay open on a Gate: a handler counts its entry, then waits on the gate's
 * channel. A test waits for that count, acts on the manager while the response is in progress, and
 * then releases it or leaves it hanging. Starts are called directly, restarts run on the runtime
 * and are awaited through a future.
 */
#include "features/webserver/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "features/webserver/commands.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"
#include "utils/loopback.hpp"
#include "support/failure.hpp"

namespace quenlo::features::webserver::manager {
namespace {

namespace http = service::http_server;
using test_support::RawConnection;
using test_support::raw_exchange;
using usersettings::EmbeddedWebserverSettings;
using namespace std::chrono_literals;

EmbeddedWebserverSettings random_port(bool api = false) {
  return {.httpApiEnabled = api, .mcpEnabled = false, .port = usersettings::embedded_webserver_port::RandomOnAppStart{}};
}
EmbeddedWebserverSettings manual_port(uint16_t port) {
  return {.httpApiEnabled = false, .mcpEnabled = false, .port = usersettings::embedded_webserver_port::Manual{port}};
}

// Whether 127.0.0.1:port is listening, from the kernel's table: the only
// listening socket on that port is the loopback one.
std::vector<std::string> listening_addresses(uint16_t port) {
  std::vector<std::string> found;
  // Both tables are read, so a socket opened on IPv6 as well would show up as an extra entry.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the line of column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket. The port is in hexadecimal after the last colon: for
      // "0100007F:1F90" it is 0x1F90 = 8080, and the part before the colon is what gets returned.
      if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

// Holds a response open until the test lets it go. The channel has room for one value, so the test
// can send the release without waiting for the handler.
struct Gate {
  std::pair<runtime::Sender<int>, runtime::Receiver<int>> ch = runtime::channel<int>(1);
  std::atomic<int> entered{0};
  // A plain pointer, because the manager keeps the routers and these keep the gate: a shared
  // pointer would close a circle. The fixture sets it.
  Manager* manager = nullptr;
  // Whether a server was in the slot when the held response finished.
  std::atomic<bool> slot_held_at_finish{true};
};

// Waits in the middle of a response, then looks at the manager's slot before answering. That look
// shows whether a new server was already in place while this request was still running.
runtime::Task<http::Response> held(std::shared_ptr<Gate> gate) {
  ++gate->entered;
  co_await gate->ch.second.recv();
  gate->slot_held_at_finish = !test_support::failed(gate->manager->runtime_config());
  http::Response r;
  r.body = "finished";
  co_return r;
}

runtime::Task<void> endless(std::shared_ptr<Gate> gate, http::StreamWriter& out) {
  // Written before the count goes up, so a test that sees `entered` at 1 knows that the first
  // event has been written.
  co_await out.write("data: first\n\n");
  ++gate->entered;
  // No test sends on this gate, so the stream does not end by itself; the server has to end it.
  co_await gate->ch.second.recv();
}

runtime::Task<http::Response> events(std::shared_ptr<Gate> gate) {
  http::Response r;
  // The handler returns at once with a function that writes the body later. The function holds the
  // gate, which must outlive the handler's own frame.
  r.stream = [gate](http::StreamWriter& out) { return endless(gate, out); };
  co_return r;
}

runtime::Task<http::Response> api_reply(http::Request) {
  http::Response r;
  r.body = "api";
  co_return r;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Four threads, so a held response, a restart and the server can go on side by side.
  ManagerTest() : rt_(4) {
    // Made current before the manager is created and used, so that what they start finds a
    // runtime.
    runtime::Runtime::set_current(&rt_);
    manager_ = std::make_shared<Manager>(app_, "1.2.3");
    gate_->manager = manager_.get();
    events_->manager = manager_.get();
    manager_->add_router([gate = gate_, stream = events_](shell::App&, const EmbeddedWebserverSettings&) {
      http::Router r;
      http::Handler hold = [gate](http::Request) { return held(gate); };
      http::Handler endless_events = [stream](http::Request) { return events(stream); };
      r.add({.path = "/held", .methods = {"GET"}, .handler = hold, .cors = false, .body_limit = 0});
      r.add({.path = "/events", .methods = {"GET"}, .handler = endless_events, .cors = false, .body_limit = 0});
      return Result<http::Router>(std::move(r));
    });
    // Routes added here are served only when the settings enable the API, unlike those of
    // add_router above.
    manager_->add_api_router([](shell::App&, const EmbeddedWebserverSettings&) {
      http::Router r;
      r.add({.path = "/v1/files", .methods = {"GET"}, .handler = api_reply, .cors = false, .body_limit = 0});
      return Result<http::Router>(std::move(r));
    });
  }
  // The order matters: the application's tasks end first, then the manager goes with its server,
  // and only then do the threads stop and the current runtime is cleared. The other way round,
  // tasks would be left on a runtime that no longer runs.
  ~ManagerTest() override {
    app_.wind_down();
    manager_.reset();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  // Starts the restart on the runtime and returns at once, so the test's own thread stays free to
  // release the response the restart is waiting for.
  std::future<Result<ServerRuntimeConfig>> restart(EmbeddedWebserverSettings settings) {
    return boost::asio::co_spawn(rt_.io(), manager_->restart(settings), boost::asio::use_future);
  }

  // Declared before the application and the manager, and so destroyed after them.
  runtime::Runtime rt_;
  test_support::TestApp app_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> events_ = std::make_shared<Gate>();
};

TEST_F(ManagerTest, NoConfigurationBeforeTheFirstStart) {
  auto config = manager_->runtime_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().render(), "webserver-runtime-config-unavailable");
}

TEST_F(ManagerTest, EachStartBindsANewLoopbackPort) {
  auto first = manager_->start(random_port());
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_NE(first->port, 0);
  EXPECT_EQ(manager_->runtime_config(), *first);
  EXPECT_EQ(listening_addresses(first->port), std::vector<std::string>{"0100007F"});
  auto second = manager_->start(random_port(true));
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_NE(second->port, first->port);
  EXPECT_EQ(manager_->runtime_config(), *second);
  EXPECT_TRUE(second->http_api_enabled);
  // The replaced record was dropped, and with it the first server.
  EXPECT_TRUE(test_support::eventually([&] { return !RawConnection(first->port).connected(); }, 60s));
}

TEST_F(ManagerTest, AStartThatKeepsARunningServerLeavesItServing) {
  using IfRunning = Manager::IfRunning;
  // With none running it starts one, as any start.
  auto first = manager_->start(random_port(), IfRunning::keep);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_NE(first->port, 0);
  // Then it answers the running one and leaves it be: the port another
  // caller was given keeps serving.
  auto kept = manager_->start(random_port(true), IfRunning::keep);
  ASSERT_TRUE(kept) << kept.error().render();
  // The second call asked for the API, but the answer equals the first configuration: keeping a
  // server also means not applying the new settings to it.
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(manager_->runtime_config(), *first);
  EXPECT_EQ(raw_exchange(first->port, "GET /v1/openapi.json HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(ManagerTest, StartFailuresLeaveNothingBound) {
  // Port 0 lets the kernel pick a free one. The holder stays open until the test ends, so the port
  // is surely taken in the second case.
  auto holder = utils::loopback::listen(0);
  ASSERT_TRUE(holder);
  const uint16_t taken = *utils::loopback::local_port(*holder);
  const struct {
    const char* name;
    EmbeddedWebserverSettings settings;
    std::string error;
  } cases[] = {
      {"manual_zero", manual_port(0), "webserver-manual-port-invalid"},
      {"port_in_use", manual_port(taken),
       "webserver-bind-loopback-error\n\nCaused by:\n    Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    auto started = manager_->start(c.settings);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().render(), c.error) << c.name;
    // After a failed start the slot must be empty, not filled with a server that never came up.
    EXPECT_EQ(test_support::failure_message(manager_->runtime_config()), "webserver-runtime-config-unavailable") << c.name;
  }
}

TEST_F(ManagerTest, RoutesOfARunningServer) {
  // The second round starts while the first round's server still runs and replaces it.
  for (const bool api : {false, true}) {
    auto started = manager_->start(random_port(api));
    ASSERT_TRUE(started);
    const uint16_t port = started->port;
    auto document = raw_exchange(port, "GET /v1/openapi.json HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.header("Content-Type"), "application/json");
    EXPECT_EQ(document.header("Access-Control-Allow-Origin"), "*");
    auto parsed = nlohmann::json::parse(document.body);
    // The document must name the port really bound, which is known only after the start.
    EXPECT_EQ(parsed["servers"][0]["url"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(parsed["info"]["version"], "1.2.3");
    EXPECT_EQ(parsed["paths"].size(), 2u) << "listed whether or not the API is served";
    auto page = raw_exchange(port, "GET /api-docs HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("http://127.0.0.1:" + std::to_string(port) + "/mcp"), std::string::npos);
    // A feature's plain route is behind CORS; the API's routes are not, and only while enabled.
    EXPECT_EQ(raw_exchange(port, "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n", true).header("Access-Control-Allow-Origin"),
              "*");
    auto files = raw_exchange(port, "GET /v1/files HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(files.status, api ? 200 : 404) << api;
    EXPECT_FALSE(files.header("Access-Control-Allow-Origin")) << api;
  }
}

TEST_F(ManagerTest, RestartLetsAResponseInProgressFinishFirst) {
  auto old = manager_->start(random_port());
  ASSERT_TRUE(old);
  RawConnection busy(old->port);
  ASSERT_TRUE(busy.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler must be running before the restart begins; otherwise the connection could be
  // closed before its request was taken up.
  ASSERT_TRUE(test_support::eventually([&] { return gate_->entered.load() == 1; }, 60s));
  auto restarted = restart(random_port());
  // The old record is out of the slot: the restart now waits for the old task.
  ASSERT_TRUE(test_support::eventually([&] { return test_support::failed(manager_->runtime_config()); }, 60s));
  // Sent only after the slot was seen empty, so the restart is known to be under way while the
  // response is still held.
  ASSERT_EQ(gate_->ch.first.try_send(1), runtime::TrySend::ok);
  auto r = busy.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  // When it finished no server was in the slot yet: the new one had not started.
  EXPECT_FALSE(gate_->slot_held_at_finish.load());
  ASSERT_EQ(restarted.wait_for(120s), std::future_status::ready);
  auto now = restarted.get();
  ASSERT_TRUE(now) << now.error().render();
  EXPECT_NE(now->port, old->port);
  // The old port no longer accepts connections, so the restart has not left two servers behind.
  EXPECT_FALSE(RawConnection(old->port).connected());
  EXPECT_EQ(raw_exchange(now->port, "GET /v1/openapi.json HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(ManagerTest, RestartClosesAnEndlessResponse) {
  auto old = manager_->start(random_port());
  ASSERT_TRUE(old);
  RawConnection stream(old->port);
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.read_until("data: first"));
  ASSERT_TRUE(test_support::eventually([&] { return events_->entered.load() == 1; }, 60s));
  auto restarted = restart(random_port());
  // Nobody releases the gate here. The restart has to cut the stream itself, or it would wait for
  // this response for ever.
  EXPECT_TRUE(stream.closed_by_peer());
  ASSERT_EQ(restarted.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(restarted.get());
}

TEST_F(ManagerTest, RestartWithoutAServerJustStarts) {
  auto restarted = restart(random_port());
  ASSERT_EQ(restarted.wait_for(120s), std::future_status::ready);
  auto config = restarted.get();
  ASSERT_TRUE(config);
  // With nothing to wait for, the restart fills the slot as a start does.
  EXPECT_EQ(manager_->runtime_config(), *config);
}

// Needs no manager: it sets up a runtime of its own with one thread, which runs the commands while
// the test's thread blocks on their futures.
TEST(WebserverCommands, ProposeAFreePortAndAFreshSecret) {
  runtime::Runtime rt(1);
  runtime::Runtime::set_current(&rt);
  auto port = boost::asio::co_spawn(rt.io(), commands::generate_random_port(), boost::asio::use_future).get();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(utils::loopback::listen(*port)) << "closed before the answer, so bindable";
  auto a = boost::asio::co_spawn(rt.io(), commands::generate_random_secret(), boost::asio::use_future).get();
  auto b = boost::asio::co_spawn(rt.io(), commands::generate_random_secret(), boost::asio::use_future).get();
  ASSERT_TRUE(a && b);
  // The fixed prefix followed by exactly 32 letters or digits; the anchors rule out anything
  // around them.
  EXPECT_TRUE(std::regex_match(*a, std::regex("^quenlo_[A-Za-z0-9]{32}$"))) << *a;
  EXPECT_NE(*a, *b);
  rt.shutdown();
  runtime::Runtime::set_current(nullptr);
}

}  // namespace
}  // namespace quenlo::features::webserver::manager
