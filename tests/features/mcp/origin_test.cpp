/*
 * Sends requests through the handler made by check_local_origin and checks which of them reach the
 * handler it wraps. The inner handler counts its calls and answers with a fixed body, so status,
 * body and count together show whether a request passed or was refused. The cases run one after
 * another on a shared runtime and counter, which is why the count is compared before and after
 * each request.
 */
#include "features/mcp/origin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace quenlo::features::mcp {
namespace {

namespace http = service::http_server;

// A coroutine keeps its by-value parameters in its own frame, so the counter stays alive until the
// body has run, whatever becomes of the caller's copy.
runtime::Task<http::Response> counted(std::shared_ptr<std::atomic<int>> calls, http::Request) {
  ++*calls;
  http::Response r;
  r.body = "reached";
  co_return r;
}

// Each test gets its own runtime, made current for its duration, and one wrapped handler used for
// all its requests.
class McpLocalChecks : public ::testing::Test {
 protected:
  McpLocalChecks() : rt_(2) { runtime::Runtime::set_current(&rt_); }
  // The runtime is shut down while it is still current and the handler and counter still exist;
  // only then is the pointer cleared.
  ~McpLocalChecks() override {
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  // An empty optional leaves the header out altogether, which is a different case from a header
  // with an empty or odd value.
  http::Response send(std::optional<std::string> origin, std::optional<std::string> host) {
    http::Request request{.method = "POST", .target = "/mcp", .path = "/mcp", .headers = {}, .body = "{}", .peer = ""};
    if (origin) request.headers.emplace_back("Origin", *origin);
    if (host) request.headers.emplace_back("Host", *host);
    // Blocks the test thread until the answer is there, so the runtime's own threads have to run
    // the coroutine. An exception thrown in the handler would come out of get().
    return boost::asio::co_spawn(rt_.io(), checked_(std::move(request)), boost::asio::use_future).get();
  }

  runtime::Runtime rt_;
  // Declared before checked_, whose initialiser copies this pointer; the other order would capture
  // it before it is constructed.
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  // The lambda is not a coroutine itself. It hands its captured pointer by value to counted, so
  // the task does not depend on the lambda living on.
  http::Handler checked_ =
      check_local_origin([calls = calls_](http::Request request) { return counted(calls, std::move(request)); });
};

TEST_F(McpLocalChecks, OnlyLoopbackOriginsAndHostsReachTheEndpoint) {
  const std::string invalid = R"({"error":"Invalid Origin header"})";
  const std::string not_local = R"({"error":"Origin must be local"})";
  const std::string host = R"({"error":"Host must be local"})";
  // Most rows vary one header and keep the other acceptable or absent, so the expected refusal
  // points at the check under test. In "bad_origin_and_host" both are wrong, and the Origin
  // message has to win. Ports end at 65535, and a colon with no digits after it is refused in
  // either header.
  const struct {
    const char* name;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::string refusal;  // empty: reaches the endpoint
  } cases[] = {
      {"no_origin", std::nullopt, "127.0.0.1:4242", ""},
      {"vite", "http://localhost:5173", "127.0.0.1:4242", ""},
      {"ipv4", "http://127.0.0.1:9000", "127.0.0.1:4242", ""},
      {"ipv6", "http://[::1]:8080", "127.0.0.1:4242", ""},
      {"https", "https://localhost", "127.0.0.1:4242", ""},
      {"no_port", "http://localhost", "127.0.0.1:4242", ""},
      {"highest_port", "https://127.0.0.1:65535", "127.0.0.1:4242", ""},
      {"ipv6_no_port", "http://[::1]", "127.0.0.1:4242", ""},
      {"scheme_case", "HTTP://localhost:5173", "127.0.0.1:4242", ""},
      // Only a whole origin passes: scheme, host and port, nothing else.
      {"authority_form", "localhost:5173", "127.0.0.1:4242", not_local},
      {"authority_empty_port", "127.0.0.1:", "127.0.0.1:4242", not_local},
      {"ipv4_prefix_of_name", "http://127.0.0.1.evil.com", "127.0.0.1:4242", not_local},
      {"ipv4_prefix_of_attacker", "http://127.0.0.1.attacker.example", "127.0.0.1:4242", not_local},
      {"ipv4_glued_to_name", "http://127.0.0.1evil.com", "127.0.0.1:4242", not_local},
      {"five_parts", "http://1.2.3.4.5", "127.0.0.1:4242", not_local},
      {"name_prefix", "http://localhost.evil.example", "127.0.0.1:4242", not_local},
      {"userinfo_before_other", "http://127.0.0.1@evil.example", "127.0.0.1:4242", not_local},
      {"userinfo_before_local", "http://evil@localhost", "127.0.0.1:4242", not_local},
      {"root_path", "http://localhost/", "127.0.0.1:4242", not_local},
      {"path", "http://localhost:5173/x", "127.0.0.1:4242", not_local},
      {"query", "http://localhost?x=1", "127.0.0.1:4242", not_local},
      {"fragment", "http://localhost#x", "127.0.0.1:4242", invalid},
      {"port_out_of_range", "http://localhost:65536", "127.0.0.1:4242", not_local},
      {"empty_port", "http://localhost:", "127.0.0.1:4242", not_local},
      {"port_then_uri", "http://localhost:5ttp://x", "127.0.0.1:4242", invalid},
      {"two_ports", "http://localhost:80:80", "127.0.0.1:4242", invalid},
      {"signed_port", "http://localhost:+80", "127.0.0.1:4242", invalid},
      {"after_brackets", "http://[::1].evil", "127.0.0.1:4242", invalid},
      {"other_scheme", "ws://localhost", "127.0.0.1:4242", not_local},
      {"file_scheme", "file://localhost", "127.0.0.1:4242", not_local},
      {"case_kept", "http://LOCALHOST:5173", "127.0.0.1:4242", not_local},
      {"other_loopback", "http://127.0.0.2", "127.0.0.1:4242", not_local},
      {"lan", "http://192.168.1.5", "127.0.0.1:4242", not_local},
      {"rebound_page", "http://evil.example:4242", "evil.example:4242", not_local},
      {"escaped_host", "http://local%68ost", "127.0.0.1:4242", not_local},
      {"null", "null", "127.0.0.1:4242", not_local},
      {"path", "/x", "127.0.0.1:4242", not_local},
      {"empty_host", "file:///etc", "127.0.0.1:4242", not_local},
      {"high_byte", "http://localhost\x80", "127.0.0.1:4242", invalid},
      {"space", "a b", "127.0.0.1:4242", invalid},
      {"control", "http://local\x01host", "127.0.0.1:4242", invalid},
      // The Host check comes after the Origin check.
      {"bad_origin_and_host", "null", "evil.example", not_local},
      {"rebound_host", std::nullopt, "evil.example:4242", host},
      {"no_host", std::nullopt, std::nullopt, host},
      {"host_upper_case", std::nullopt, "LOCALHOST:4242", ""},
      {"host_v6", std::nullopt, "[::1]:4242", ""},
      {"host_without_port", std::nullopt, "localhost", ""},
      {"host_suffix", std::nullopt, "localhost.evil.example", host},
      {"host_user", std::nullopt, "a@localhost", host},
      {"host_bad_port", std::nullopt, "localhost:x", host},
      {"host_ipv4_prefix", std::nullopt, "127.0.0.1.evil:80", host},
      {"host_ipv4_glued", std::nullopt, "127.0.0.1evil", host},
      {"host_user_after", std::nullopt, "localhost@x", host},
      {"host_two_ports", std::nullopt, "localhost:80:80", host},
      {"host_port_out_of_range", std::nullopt, "localhost:65536", host},
      {"host_empty_port", std::nullopt, "localhost:", host},
      {"host_after_brackets", std::nullopt, "[::1]x", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is never reset, so each case is measured from the value left by the one before:
    // a passing request adds exactly one, a refused one adds nothing.
    const int before = *calls_;
    const http::Response r = send(c.origin, c.host);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "reached");
      EXPECT_EQ(*calls_, before + 1);
    } else {
      // The count is checked beside the status because a 403 alone would not show that the inner
      // handler was left uncalled.
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, c.refusal);
      EXPECT_EQ(*calls_, before) << "a refused request reached the endpoint";
    }
  }
}

}  // namespace
}  // namespace quenlo::features::mcp
