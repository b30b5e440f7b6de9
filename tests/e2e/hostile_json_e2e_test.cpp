// JSON from a hostile client at every door of the real binary that reads it,
// and pages that only look local at the MCP endpoint: each is refused, and
// the program answers the next ordinary request.
#include <gtest/gtest.h>

#include <string>

#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::raw_exchange;
using test_support::RawResponse;

// Both texts of this depth stay under the 2,097,152 bytes that POST /v1/files takes: 400,000 for
// arrays, 1,200,001 for objects. The 400 expected below is therefore for the nesting; a body over
// the size limit would get 413.
constexpr std::size_t kDeep = 200'000;

// `depth` arrays or objects one inside another. Written by hand: a JSON
// writer recurses.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  text.reserve(depth * (objects ? 6 : 2));
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
  // The innermost object needs a value after its colon, while an array may be empty: depth 2 gives
  // {"a":{"a":1}} or [[]].
  text += objects ? "1" : "";
  text.append(depth, objects ? '}' : ']');
  return text;
}

uint16_t port_of_url(const std::string& url) { return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1))); }

// `extra` goes among the headers as it is, so it must be empty or whole header lines, each with
// its CRLF; the blank line that ends the head is added here. The body is sent as given, which lets
// a test pass text that no JSON writer built.
std::string post(uint16_t port, const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

// The program with the HTTP API and MCP on, and a known API secret; after
// the test entered its private session.
class HostileJson : public ::testing::Test {
 protected:
  // A failed ASSERT leaves just this method, so a test has to check HasFatalFailure() after
  // calling it. The secret is set before a request needs bearer(), and both ports come from the
  // answer to the last command, when the API and MCP are both on.
  void start() {
    program_.launch(home_.start(), home_.socket);
    ASSERT_TRUE(program_.client);
    const auto api = program_.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
    ASSERT_TRUE(api.ok) << api.text;
    const auto secret = program_.call("feature_usersettings_set_embedded_webserver_api_secret",
                                      {{"params", {{"secret", kSecret}}}});
    ASSERT_TRUE(secret.ok) << secret.text;
    const auto mcp = program_.call("feature_usersettings_set_embedded_webserver_mcp_enabled", {{"enabled", true}});
    ASSERT_TRUE(mcp.ok) << mcp.text;
    api_port_ = port_of_url(mcp.value.at("sharedState").at("embedded_web_server_url"));
    mcp_port_ = port_of_url(mcp.value.at("sharedState").at("mcp_server_url"));
  }
  void TearDown() override {
    if (program_.client) program_.stop();
  }

  std::string bearer() const { return std::string("Authorization: Bearer ") + kSecret + "\r\n"; }

  // An ordinary request at each door still gets its ordinary answer.
  void expect_answering() {
    // Checked first, so that a crash caused by the request before is reported with the program's
    // stderr and not as three failed calls.
    ASSERT_TRUE(program_.process->running()) << program_.stderr_text();
    const auto ipc = program_.call("feature_usersettings_get_embedded_webserver_mcp_enabled");
    EXPECT_TRUE(ipc.ok) << ipc.text;
    const RawResponse files =
        raw_exchange(api_port_, "GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n");
    EXPECT_EQ(files.status, 200) << files.body;
    const RawResponse ping = raw_exchange(mcp_port_, post(mcp_port_, "/mcp", kPing));
    EXPECT_EQ(ping.status, 200) << ping.body;
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, which equals
    // nothing, so the check fails instead of throwing.
    EXPECT_EQ(json::parse(ping.body, nullptr, false), (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", json::object()}}));
  }

  static constexpr const char* kSecret = "hostile_Secret_0123";
  PrivateHome home_;
  Running program_;
  uint16_t api_port_ = 0;
  uint16_t mcp_port_ = 0;
};

TEST_F(HostileJson, NestingPastTheLimitIsRefusedAtEveryDoor) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());

  for (const bool objects : {false, true}) {
    const std::string deep = nested(kDeep, objects);
    SCOPED_TRACE(objects ? "objects" : "arrays");

    {
      SCOPED_TRACE("socket");
      // The deep text is spliced into the line as it stands, because dumping the command from a
      // json value would recurse. The two braces at the end close `args` and the message.
      const std::string line =
          R"({"id":"deep","window":"main","cmd":"analytics_track_event","args":{"event":)" + deep + "}}";
      auto answer = program_.client->send_raw(line);
      ASSERT_TRUE(answer) << answer.error().render() << program_.stderr_text();
      // The answer still carries the line's id, although the line as a whole was refused, so a
      // caller can match the error to its request.
      EXPECT_EQ(*answer, (json{{"id", "deep"}, {"err", "invalid request: recursion limit exceeded"}}));
      expect_answering();
    }

    // Each endpoint gets the nesting as the whole body and one level down under a key. Both must
    // give the same message, so parsing has to refuse before the handler looks at the body's
    // shape.
    const struct {
      const char* name;
      std::string path;
      std::string body;
    } api_doors[] = {
        {"files_top", "/v1/files", deep},
        {"files_inside", "/v1/files", R"({"files":)" + deep + "}"},
        {"updates_top", "/v1/files-updates", deep},
        {"updates_inside", "/v1/files-updates", R"({"ids":)" + deep + "}"},
    };
    for (const auto& door : api_doors) {
      SCOPED_TRACE(door.name);
      const RawResponse r = raw_exchange(api_port_, post(api_port_, door.path, door.body, bearer()));
      EXPECT_EQ(r.status, 400) << r.body;
      const json body = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << r.body;
      const std::string error = body.value("error", "");
      EXPECT_TRUE(error.starts_with("Failed to parse the request body as JSON: recursion limit exceeded")) << error;
      expect_answering();
    }

    // The id is null in each answer, even where the message has id 1, since a text that fails to
    // parse yields no id to echo. The notification, which as valid JSON-RPC would get no response,
    // is answered with the same parse error.
    const struct {
      const char* name;
      std::string body;
    } mcp_doors[] = {
        {"top", deep},
        {"params", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + deep + "}}"},
        {"arguments", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quenlo_process_files",)"
                      R"("arguments":{"files":)" + deep + "}}}"},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized","params":)" + deep + "}"},
    };
    for (const auto& door : mcp_doors) {
      SCOPED_TRACE(door.name);
      const RawResponse r = raw_exchange(mcp_port_, post(mcp_port_, "/mcp", door.body));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                (json{{"jsonrpc", "2.0"},
                      {"id", nullptr},
                      {"error", {{"code", -32700}, {"message", "Parse error: recursion limit exceeded"}}}}))
          << r.body;
      expect_answering();
    }
  }

  // The deepest message the endpoint takes holds 127 containers one inside
  // another, as the socket and the codec count; one more is refused.
  const auto ping_with = [&](std::size_t depth) {
    // The message object and `params` are two containers around the nested arrays, so depth 125
    // makes 127 in all and 126 makes 128.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + nested(depth, false) + "}}";
    return raw_exchange(mcp_port_, post(mcp_port_, "/mcp", body));
  };
  const RawResponse deepest = ping_with(125);
  EXPECT_EQ(deepest.status, 200) << deepest.body;
  EXPECT_EQ(json::parse(deepest.body, nullptr, false), (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  const RawResponse beyond = ping_with(126);
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_NE(beyond.body.find("-32700"), std::string::npos) << beyond.body;
}

TEST_F(HostileJson, LookAlikeOriginsAreRefusedAtTheMcpEndpoint) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string invalid = R"({"error":"Invalid Origin header"})";
  const std::string not_local = R"({"error":"Origin must be local"})";
  const struct {
    std::string origin;
    std::string refusal;
  } refused[] = {
      {"http://127.0.0.1.attacker.example", not_local},
      {"http://127.0.0.1.evil.com", not_local},
      {"http://127.0.0.1evil.com", not_local},
      {"http://1.2.3.4.5", not_local},
      {"http://localhost.evil.example", not_local},
      {"http://127.0.0.1@evil.example", not_local},
      {"http://evil@localhost", not_local},
      {"127.0.0.1:", not_local},
      {"localhost:5173", not_local},
      {"http://localhost/", not_local},
      {"http://localhost?x=1", not_local},
      {"http://localhost:65536", not_local},
      {"http://localhost:", not_local},
      {"ws://localhost", not_local},
      {"http://localhost:5ttp://x", invalid},
      {"http://localhost#x", invalid},
      {"http://[::1].evil", invalid},
  };
  // Left without its blank line, so that each request can add an Origin header before closing the
  // head. The two Access-Control-Request lines make it the preflight of a POST with a JSON content
  // type.
  const std::string preflight_head = "OPTIONS /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mcp_port_) +
                                     "\r\nAccess-Control-Request-Method: POST\r\n"
                                     "Access-Control-Request-Headers: content-type\r\n";
  for (const auto& c : refused) {
    SCOPED_TRACE(c.origin);
    const std::string origin = "Origin: " + c.origin + "\r\n";
    const RawResponse preflight = raw_exchange(mcp_port_, preflight_head + origin + "\r\n");
    EXPECT_EQ(preflight.status, 403);
    EXPECT_EQ(preflight.body, c.refusal);
    EXPECT_FALSE(preflight.header("Access-Control-Allow-Methods"));
    // What a page sends when its browser does not ask first: refused before
    // it reaches the tools.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                             R"("params":{"name":"quenlo_list_files","arguments":{}}})";
    const RawResponse r = raw_exchange(mcp_port_, post(mcp_port_, "/mcp", call, origin));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.refusal);
    // The star is sent with a refusal as well, so this header does not keep a page out; the 403
    // does.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  // A local page still gets its preflight answered and its request through.
  for (const std::string origin : {"http://localhost:5173", "http://127.0.0.1", "https://[::1]:8443"}) {
    // Between them the three origins cover a name, an IPv4 and a bracketed IPv6 address, with and
    // without a port, over http and https, so a stricter check that drops one of these forms fails
    // here.
    SCOPED_TRACE(origin);
    const RawResponse preflight = raw_exchange(mcp_port_, preflight_head + "Origin: " + origin + "\r\n\r\n");
    EXPECT_EQ(preflight.status, 200) << preflight.body;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    const RawResponse r = raw_exchange(mcp_port_, post(mcp_port_, "/mcp", kPing, "Origin: " + origin + "\r\n"));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The ping sent here has no Origin header, so a client that is not a browser page is covered
  // too.
  expect_answering();
}

}  // namespace
}  // namespace quenlo::e2e
