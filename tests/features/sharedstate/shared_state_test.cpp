/*
 * Checks the shared state command against an app holding a configuration, a file proxy state and a
 * webserver manager. The fixture manages these three, and command() fetches them from the app and
 * runs the coroutine on the fixture's runtime. Whether the command succeeds depends on the
 * manager: before start() it answers with an error, and afterwards its URLs carry the port that
 * start() returned. The app has to wind down before the runtime shuts down.
 */
#include "features/sharedstate/shared_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <regex>

#include "codec/codec.hpp"
#include "corvane/config/config.hpp"
#include "corvane/config/models.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/webserver/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::sharedstate {
namespace {

class SharedStateTest : public ::testing::Test {
 protected:
  SharedStateTest() : rt_(2) {
    runtime::Runtime::set_current(&rt_);
    // value() throws if the configuration can't be loaded, which fails the test before any command
    // runs.
    app_.manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
    app_.manage(std::make_shared<fsproxy::RuntimeState>(fsproxy::RuntimeState::generate()));
    app_.manage(std::make_shared<webserver::manager::Manager>(app_, ""));
  }
  ~SharedStateTest() override {
    // The app's work ends while the runtime can still run it, and the current pointer is cleared
    // last.
    app_.wind_down();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  Result<SharedAppState> command() {
    auto task = commands::get_shared_state(app_.state().get<const corvane::config::models::QuenloConfig>(),
                                           webserver::manager::Manager::managed(app_),
                                           app_.state().get<fsproxy::RuntimeState>());
    return boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future).get();
  }

  runtime::Runtime rt_;
  test_support::TestApp app_;
};

TEST_F(SharedStateTest, RejectedWithTheOutermostMessageWhileNoServerRuns) {
  // The manager is managed but was never started, so there is no port to build addresses from.
  auto state = command();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().render(), "webserver-runtime-config-unavailable");
}

TEST_F(SharedStateTest, AddressesOnTheRunningPortInDeclarationOrder) {
  auto started = webserver::manager::Manager::managed(app_)->start(
      {.httpApiEnabled = false, .mcpEnabled = false, .port = usersettings::embedded_webserver_port::RandomOnAppStart{}});
  ASSERT_TRUE(started);
  auto state = command();
  ASSERT_TRUE(state) << state.error().render();
  // The port is random on each start, so the expected text is built from the one reported.
  const std::string base = "http://127.0.0.1:" + std::to_string(started->port);
  const auto proxy = app_.state().get<fsproxy::RuntimeState>();
  // Comparing the whole text also fixes the order of the keys, which a comparison of parsed JSON
  // would miss.
  EXPECT_EQ(codec::to_json_text(*state, codec::Order::Declared),
            R"({"is_debug":false,"fs_proxy_server_url":")" + base + "/" + proxy->endpoint +
                R"(","fs_proxy_secret":")" + proxy->secret + R"(","mcp_server_url":")" + base +
                R"(/mcp","embedded_web_server_url":")" + base +
                R"(","output_file_custom_name_default_pattern":"{input} {counter}"})");
  // The comparison above takes the endpoint from the state itself, so this pins its form: a fixed
  // prefix and exactly ten letters or digits.
  EXPECT_TRUE(std::regex_match(state->fs_proxy_server_url,
                               std::regex(R"(^http://127\.0\.0\.1:[0-9]+/internal/fs_proxy_endpoint_[A-Za-z0-9]{10}$)")));
}

}  // namespace
}  // namespace quenlo::features::sharedstate
