// The bearer check in front of the automation API.
#include "features/mf/httpapi/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/test_app.hpp"
#include "utils/loopback.hpp"

namespace quenlo::features::mf::httpapi::auth {
namespace {

namespace http = service::http_server;

// Each row gives one header value and the reason it must be refused for; nullopt means accepted,
// with the token handed back through the second argument. Exactly one space separates scheme from
// token: "Bearer" without it is an unsupported scheme, "Bearer " is an empty token, and "Bearer
// s3cret" keeps its second space as part of the token. The scheme matches in any letter case, and
// tab is the one control character shown to pass.
TEST(BearerHeader, ReasonsInTheirOrder) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string_view> reason;
    std::string token;
  } cases[] = {
      {"missing", std::nullopt, "missing_authorization_header", ""},
      {"scheme_alone", "Bearer", "unsupported_authorization_scheme", ""},
      {"nothing_after_space", "Bearer ", "empty_bearer_token", ""},
      {"two_spaces", "Bearer  s3cret", std::nullopt, " s3cret"},
      {"trailing_space", "Bearer s3cret ", std::nullopt, "s3cret "},
      {"basic", "Basic x", "unsupported_authorization_scheme", ""},
      {"token_scheme", "Token s3cret", "unsupported_authorization_scheme", ""},
      {"high_byte", "Bearer s\x80", "authorization_header_not_utf8", ""},
      {"utf8_letter", "Bearer s\xC3\xA9", "authorization_header_not_utf8", ""},
      {"control_byte", "Bearer s\x01", "authorization_header_not_utf8", ""},
      {"tab_is_allowed", "Bearer a\tb", std::nullopt, "a\tb"},
      {"lower_case", "bearer s3cret", std::nullopt, "s3cret"},
      {"capitals", "BEARER s3cret", std::nullopt, "s3cret"},
      {"longer_scheme", "Bearers s3cret", "unsupported_authorization_scheme", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    // Keeps an absent header distinct from a present one. The view points into the cases array,
    // which outlives the call.
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(refusal_reason(value, token), c.reason);
    // The token column of a refused row is not compared, so its empty string promises nothing
    // about what refusal_reason leaves there.
    if (!c.reason) {
      EXPECT_EQ(token, c.token);
    }
  }
}

// Tokens are compared whole, without trimming, so the "s3cret " that the header check lets through
// fails here. The rows with an embedded NUL pass an explicit length of 3; a comparison stopping at
// the NUL would see "a" on both sides and wrongly match.
TEST(BearerDigest, MatchesTheSameBytesOnly) {
  const struct {
    std::string token, secret;
    bool match;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3creT", false},
      {"s3cre", "s3cret", false},
      {"s3cret ", "s3cret", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(5000, 'x'), std::string(5000, 'x'), true},
      {"", "", false},  // an empty stored secret refuses everything
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_match(c.token, c.secret), c.match) << c.token.size();
}

// Owned copies of what the sink receives, since its view and pointer need not outlive the call. A
// null payload pointer is stored as JSON null, which is not equal to the empty object.
struct Reported {
  std::string id;
  std::string message;
  nlohmann::json payload;
};

class BearerLayer : public ::testing::Test {
 protected:
  BearerLayer() : rt_(2) {
    runtime::Runtime::set_current(&rt_);
    // Reports can arrive on a runtime thread while the test body reads them, hence the lock here
    // and the copy made under it in reported().
    app_.set_report_sink([this](std::string_view id, const Error& e, const nlohmann::json* payload) {
      std::lock_guard lk(m_);
      reported_.push_back({std::string(id), e.message(), payload ? *payload : nlohmann::json()});
    });
  }
  // The app winds down while the runtime can still run its work. The sink uses m_ and reported_,
  // which are destroyed before app_, so no report may arrive once this body has finished.
  ~BearerLayer() override {
    app_.wind_down();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  // The layer over a handler that counts what reached it.
  http::Handler layer(SecretReader secret) {
    // The shared counter lets the fixture see calls made through any copy of the handler. Captures
    // of a coroutine lambda live in the closure, not in the coroutine frame, so the handler must
    // outlive the task it returned.
    return require_bearer(app_, std::move(secret), [passed = passed_](http::Request) -> runtime::Task<http::Response> {
      ++*passed;
      http::Response r;
      r.body = "through";
      co_return r;
    });
  }
  // Blocks the test thread until the handler's task completes, so h stays alive throughout and
  // events appear in call order. With nullopt the header is left out altogether, not sent empty.
  http::Response call(const http::Handler& h, std::optional<std::string> authorization) {
    http::Request request;
    request.method = "GET";
    request.path = request.target = "/v1/files";
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    return boost::asio::co_spawn(rt_.io(), h(std::move(request)), boost::asio::use_future).get();
  }
  std::vector<Reported> reported() {
    std::lock_guard lk(m_);
    return reported_;
  }

  runtime::Runtime rt_;
  test_support::TestApp app_;
  std::shared_ptr<std::atomic<int>> passed_ = std::make_shared<std::atomic<int>>(0);
  std::mutex m_;
  std::vector<Reported> reported_;
};

runtime::Task<Result<std::string>> known_secret() { co_return std::string("s3cret"); }
runtime::Task<Result<std::string>> unreadable_store() { co_return fail("kv-store-get embedded_webserver_api_secret"); }

TEST_F(BearerLayer, RefusesWithTheEventAndNeverTellsTheToken) {
  const auto h = layer(known_secret);
  const auto wrong = call(h, "Bearer guess-0123");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, R"({"error":"Invalid bearer token"})");
  ASSERT_EQ(wrong.headers.size(), 2u);
  EXPECT_EQ(wrong.headers[1], (http::Header{"WWW-Authenticate", "Bearer"}));
  const auto none = call(h, std::nullopt);
  EXPECT_EQ(none.status, 401u);
  // A wrong token and a missing header look the same to the client; only the reported reason tells
  // them apart.
  EXPECT_EQ(none.body, wrong.body);
  EXPECT_EQ(*passed_, 0);

  const auto right = call(h, "bearer s3cret");
  EXPECT_EQ(right.status, 200u);
  EXPECT_EQ(right.body, "through");
  EXPECT_EQ(*passed_, 1);

  const auto events = reported();
  // Three calls but two events: the accepted request reports nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "httpapi-bearer-auth-unauthorized");
  EXPECT_EQ(events[0].message, "token_mismatch");
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"reason", "token_mismatch"}}));
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"reason", "missing_authorization_header"}}));
  for (const auto& e : events) {
    EXPECT_EQ(e.payload.dump().find("guess"), std::string::npos);
    EXPECT_EQ(e.payload.dump().find("s3cret"), std::string::npos);
  }
}

// A missing header is refused with 401 before the store's failure can matter; only a request with
// a well-formed token gets the 500.
TEST_F(BearerLayer, UnreadableStoreIs500OnlyForAUsableHeader) {
  const auto h = layer(unreadable_store);
  const auto with_token = call(h, "Bearer anything");
  EXPECT_EQ(with_token.status, 500u);
  EXPECT_EQ(with_token.body, R"({"error":"Failed to verify bearer token"})");
  EXPECT_EQ(call(h, std::nullopt).status, 401u);
  const auto events = reported();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "httpapi-bearer-auth-secret-load-error");
  EXPECT_EQ(events[0].payload, nlohmann::json::object());
  EXPECT_EQ(events[1].id, "httpapi-bearer-auth-unauthorized");
  EXPECT_EQ(*passed_, 0);
}

TEST_F(BearerLayer, ManyRequestsLeaveNothingBehind) {
  auto socket = utils::loopback::listen(0).value();
  // Port 0 lets the system pick a free port, so the number has to be read before the socket is
  // moved into the server.
  const uint16_t port = utils::loopback::local_port(socket).value();
  http::Router router;
  router.add({.path = "/v1/files", .methods = {"GET"}, .handler = layer(known_secret), .cors = false, .body_limit = 0});
  auto server = http::Server::create(std::move(socket), std::move(router));
  std::future<Result<void>> served = boost::asio::co_spawn(rt_.io(), server->serve(), boost::asio::use_future);
  for (int i = 0; i < 1000; ++i) {
    // Even i sends the right token, so 1000 requests split into 500 that reach the handler and 500
    // that are reported.
    const bool good = i % 2 == 0;
    const std::string request = std::string("GET /v1/files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                                "Authorization: Bearer " + (good ? "s3cret" : "nope") + "\r\n\r\n";
    ASSERT_EQ(test_support::raw_exchange(port, request).status, good ? 200 : 401) << i;
  }
  EXPECT_EQ(*passed_, 500);
  // The client can have its response before the server drops the connection, so the count is
  // polled rather than read once.
  EXPECT_TRUE(test_support::eventually([&] { return server->connections() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(reported().size(), 500u);
  // The stop comes first because get() blocks until serve() returns.
  server->stop();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace quenlo::features::mf::httpapi::auth
