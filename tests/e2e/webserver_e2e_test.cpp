// The local HTTP server of the real binary: the shared state that points at
// it, its routes as a browser or curl meets them, a start that fails, and the
// two proposal commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <regex>
#include <sstream>

#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;
using test_support::RawConnection;
using test_support::raw_exchange;

// A file that cannot be opened gives an empty string here and no error, so a wrong name shows up
// at the caller, as a JSON parse error or a failed comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUENLO_WEBSERVER_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search goes on behind the text just put in, so `to` may itself hold `from` without being
// replaced again. `from` must not be empty: an empty string is found at each position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whether a listener could bind 127.0.0.1:port now.
bool bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind succeed while closed connections of a stopped server linger in
  // TIME_WAIT. On Linux a socket that still listens on the port makes the bind fail all the same,
  // which is what the callers ask about.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The shared state once the initialisation task has started the server.
test_support::Answer shared_state(Running& program) {
  // The command fails until the server runs, so it is asked again until it succeeds or the time is
  // up. The last answer is returned either way: after a timeout it is a failed one, and the caller
  // has to look at `ok`.
  test_support::Answer answer;
  eventually([&] { return (answer = program.call("feature_sharedstate_get_shared_state")).ok; },
             test_support::default_timeout);
  return answer;
}

uint16_t port_of(const test_support::Answer& state) {
  const std::string url = state.value.value("embedded_web_server_url", "");
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// HTTP/1.1 requires the Host header, and the empty line at the end closes the request. No Origin
// is sent, so the CORS headers that expect_cors looks for must be there for plain clients too.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

void expect_cors(const test_support::RawResponse& r, const std::string& name) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << name;
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*") << name;
  EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers") << name;
}

// Two runs over one home. The first goes through the shared state, the routes and the proposals;
// the second shows that a start with the same stored settings takes another port.
TEST(WebserverE2e, TheServerTheSharedStatePointsAt) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  // Kept outside the blocks because the first program has to be stopped before the second is
  // started on the same home.
  uint16_t first_port = 0;
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    const auto state = shared_state(program);
    ASSERT_TRUE(state.ok) << state.text << program.stderr_text();
    std::vector<std::string> keys;
    // The answer's raw text is parsed as ordered_json, which keeps the members in the order sent.
    // The plain json type sorts them by name, and the order could not be checked.
    const auto ordered = nlohmann::ordered_json::parse(state.text);
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"is_debug", "fs_proxy_server_url", "fs_proxy_secret", "mcp_server_url",
                                              "embedded_web_server_url", "output_file_custom_name_default_pattern"}));
    EXPECT_EQ(state.value["is_debug"], false);
    const uint16_t port = port_of(state);
    first_port = port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(std::regex_match(state.value["fs_proxy_server_url"].get<std::string>(),
                                 std::regex(R"(^http://127\.0\.0\.1:[0-9]+/internal/fs_proxy_endpoint_[A-Za-z0-9]{10}$)")));
    // The pattern above accepts a URL with any port; this ties it to the port of the web server
    // itself.
    EXPECT_TRUE(state.value["fs_proxy_server_url"].get<std::string>().starts_with(base + "/"));
    EXPECT_EQ(state.value["mcp_server_url"], base + "/mcp");
    EXPECT_EQ(state.value["embedded_web_server_url"], base);

    // Listening on the loopback address alone.
    const auto listening =
        test_support::run_command("ss -ltnH 'sport = :" + std::to_string(port) + "' | awk '{print $4}'").output;
    EXPECT_EQ(listening, "127.0.0.1:" + std::to_string(port) + "\n");

    // The routes as curl meets them.
    const auto document = raw_exchange(port, get("/v1/openapi.json"));
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.header("Content-Type"), "application/json");
    expect_cors(document, "document");
    EXPECT_EQ(raw_exchange(port, get("/v1/openapi.json")).body, document.body) << "two fetches, one text";
    // The golden document is the build's with the port and the version left open.
    auto served = json::parse(replace_all(document.body, "127.0.0.1:" + std::to_string(port), "127.0.0.1:{QUENLO_PORT}"));
    // The version differs from build to build, so it is only checked to be there and then
    // overwritten with the golden document's 0.0.0 before the two are compared.
    EXPECT_FALSE(served["info"]["version"].get<std::string>().empty());
    served["info"]["version"] = "0.0.0";
    EXPECT_EQ(served, json::parse(fixture("openapi.json")));
    // Parsed JSON takes 0 and 0.0 for equal, so the comparison above cannot tell them apart and
    // the raw text is searched instead. The pattern wants a comma or brace right behind the 0, so
    // it does not match "minimum":0.0.
    EXPECT_NE(document.body.find(R"("minimum":0.0)"), std::string::npos);
    EXPECT_EQ(std::regex_search(document.body, std::regex(R"("minimum":0[,}])")), false);

    const auto head = raw_exchange(port, "HEAD /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    // HEAD has to answer with the headers GET would send. The whole sets are compared, so a header
    // whose value changes from one answer to the next could make this fail.
    EXPECT_EQ(head.headers, document.headers);

    const auto post = raw_exchange(port, "POST /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    // A 405 answer has to name the methods the route does take.
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");

    // The shared state hands out the /mcp address even while MCP is off, as it is in a fresh home;
    // the route itself then answers 404 with an empty body, like an unknown path.
    const struct {
      const char* path;
      int status;
    } missing[] = {{"/nope", 404}, {"/v1/files", 404}, {"/mcp", 404}};
    for (const auto& m : missing) {
      const auto r = raw_exchange(port, get(m.path));
      EXPECT_EQ(r.status, m.status) << m.path;
      EXPECT_EQ(r.body, "") << m.path;
    }

    // What a browser sends before a cross-origin request: OPTIONS with an Origin and the method it
    // means to use. The server answers it itself, with 200 and wildcards.
    const auto preflight = raw_exchange(port,
                                        "OPTIONS /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a.test\r\n"
                                        "Access-Control-Request-Method: GET\r\n\r\n");
    EXPECT_EQ(preflight.status, 200);
    for (const char* name :
         {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
      EXPECT_EQ(preflight.header(name), "*") << name;
    // Browsers refuse a credentialed answer whose allowed origin is the wildcard, so this header
    // must not stand beside it.
    EXPECT_FALSE(preflight.header("Access-Control-Allow-Credentials"));

    const auto page = raw_exchange(port, get("/api-docs"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    expect_cors(page, "page");
    // Checked before the comparison with the golden page below: that one turns the real port back
    // into the placeholder, so a placeholder left unfilled in the served page would go unnoticed
    // there.
    EXPECT_EQ(page.body.find("{QUENLO_PORT}"), std::string::npos);
    EXPECT_NE(page.body.find(base + "/v1/openapi.json"), std::string::npos);
    EXPECT_NE(page.body.find(base + "/mcp"), std::string::npos);
    EXPECT_NE(page.body.find(" integrity=\"sha384-"), std::string::npos);
    EXPECT_EQ(replace_all(page.body, "127.0.0.1:" + std::to_string(port), "127.0.0.1:{QUENLO_PORT}"), fixture("api-docs.html"));

    const auto too_large =
        raw_exchange(port, "GET /api-docs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9 * 1024, 'x') + "\r\n\r\n");
    // The one header value is 9 * 1024 = 9216 bytes long, more than the server takes. 431 is the
    // status for request headers that are too large, so the request is answered and not just cut
    // off.
    EXPECT_EQ(too_large.status, 431);

    // The proposals: a free port, a new secret; no setting written.
    const std::string port_row = "SELECT count(*) FROM user_settings WHERE key = 'embedded_webserver_port';";
    // Counted before and after the proposal: it may only answer a port, and a row added for the
    // setting would change the count.
    const std::string rows_before = home.query(home.stores_database, port_row);
    const auto proposed = program.call("feature_webserver_generate_random_port");
    ASSERT_TRUE(proposed.ok) << proposed.text;
    const auto proposed_port = proposed.value.get<uint16_t>();
    EXPECT_NE(proposed_port, 0);
    // Asked while the program still runs, so the proposal must not keep the port bound itself.
    EXPECT_TRUE(bindable(proposed_port));
    EXPECT_EQ(home.query(home.stores_database, port_row), rows_before);
    const auto secret = program.call("feature_webserver_generate_random_secret");
    ASSERT_TRUE(secret.ok) << secret.text;
    EXPECT_TRUE(std::regex_match(secret.value.get<std::string>(), std::regex("^quenlo_[A-Za-z0-9]{32}$")));
    program.stop();
  }
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    const auto state = shared_state(program);
    ASSERT_TRUE(state.ok) << state.text;
    // The port setting is still the default, which picks a port at each start.
    EXPECT_NE(port_of(state), first_port);
    program.stop();
  }
}

// The bad settings are written straight into the database between runs, since the setter would
// restart the server at once and this test is about the start of the program.
TEST(WebserverE2e, AStartThatFailsIsReportedAndTheAppGoesOn) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  {
    // This first run creates the database and its tables, which the INSERT below needs.
    Running program(home);
    ASSERT_TRUE(program.client);
    ASSERT_TRUE(shared_state(program).ok);
    program.stop();
  }
  // Another program's socket on the port the user chose.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left 0, so the kernel picks a free one at the bind; getsockname then tells which.
  // The socket stays open through both cases, so the port is still taken when the program starts.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t taken = ntohs(addr.sin_port);

  const struct {
    const char* name;
    uint16_t port;
    const char* cause;
  } cases[] = {{"port_in_use", taken, "webserver-bind-loopback-error"},
               {"port_zero", 0, "webserver-manual-port-invalid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = R"({"type":"manual","port":)" + std::to_string(c.port) + "}";
    // The second case replaces the row of the first. An empty output means that the statement
    // raised no error. The row is in place before the program starts and reads its settings.
    ASSERT_EQ(home.query(home.stores_database, "INSERT OR REPLACE INTO user_settings (key, value) VALUES "
                                                "('embedded_webserver_port', '" + value + "');"),
              "");
    Running program(home);
    ASSERT_TRUE(program.client);
    // The socket answers before the server's start has failed, so the checks below wait for the
    // report; without it they could run too early.
    ASSERT_TRUE(program.process->wait_for_stderr("ERROR init-app-failed-webserver-manager: "));
    // The socket still serves; no server, so no shared state.
    EXPECT_TRUE(program.call("feature_webserver_generate_random_secret").ok);
    EXPECT_EQ(program.call("feature_sharedstate_get_shared_state").error(), "webserver-runtime-config-unavailable");
    const std::string err = program.stderr_text();
    size_t lines = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.find("ERROR init-app-failed-webserver-manager") != std::string::npos) {
        ++lines;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
      }
    // Exactly one report for each failed start, and the check in the loop ties it to the cause of
    // this case.
    EXPECT_EQ(lines, 1u) << err;
    program.stop();
  }
  ::close(holder);
}

// The server's settings through the socket: a change of one of the three
// stores them, restarts the server and answers what the web UI is told; the
// secret and the popover flags are only stored.
TEST(WebserverE2e, ItsSettingsRestartItAndTellTheWebUi) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  const uint16_t first = port_of(shared_state(program));
  const std::string prefix = "feature_usersettings_";

  // The HTTP API on: a new server on a new port, the old one gone.
  auto on = program.call(prefix + "set_embedded_webserver_http_api_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  // dump() writes the members sorted by name, so this text does not depend on the order in which
  // the program sent them.
  EXPECT_EQ(on.value.at("settings").dump(),
            R"({"httpApiEnabled":true,"mcpEnabled":false,"port":{"type":"randomOnAppStart"}})");
  std::vector<std::string> members;
  for (const auto& [key, value] : on.value.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"settings", "sharedState"}));
  auto event = program.client->wait_event("usersettings-embedded-webserver-changed");
  ASSERT_TRUE(event) << event.error().render();
  // The event carries the same settings and shared state as the answer, so a listener learns the
  // new URL without asking again.
  EXPECT_EQ(*event, on.value);
  const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
  const auto second = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  EXPECT_NE(second, first);
  EXPECT_EQ(raw_exchange(second, get("/v1/openapi.json")).status, 200);
  // Checked right after the answer without a wait: the old listener must be closed by the time the
  // setter returns.
  EXPECT_TRUE(bindable(first)) << "the old server still listens";
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_http_api_enabled").value, true);

  // MCP off keeps the HTTP API on and the port setting.
  auto mcp = program.call(prefix + "set_embedded_webserver_mcp_enabled", {{"enabled", false}});
  ASSERT_TRUE(mcp.ok) << mcp.text;
  EXPECT_EQ(mcp.value.at("settings").at("httpApiEnabled"), true);
  EXPECT_EQ(mcp.value.at("settings").at("port"), (json{{"type", "randomOnAppStart"}}));

  // A manual port 0 is refused by the start, with the settings stored; a port
  // beyond 16 bits is refused before anything is stored.
  auto zero = program.call(prefix + "set_embedded_webserver_port", {{"params", {{"type", "manual"}, {"port", 0}}}});
  // The settings are stored before the restart is tried, so the call fails and the port 0 is still
  // read back below.
  EXPECT_FALSE(zero.ok);
  EXPECT_NE(zero.error().find("webserver-manual-port-invalid"), std::string::npos) << zero.error();
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_port").value, (json{{"type", "manual"}, {"port", 0}}));
  // 70000 is above 65535, the most a 16-bit port can hold. The arguments are refused while they
  // are read, so the port 0 stored before stays.
  auto wide = program.call(prefix + "set_embedded_webserver_port", {{"params", {{"type", "manual"}, {"port", 70000}}}});
  EXPECT_FALSE(wide.ok);
  EXPECT_TRUE(wide.error().starts_with("invalid args `params`")) << wide.error();
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_port").value, (json{{"type", "manual"}, {"port", 0}}));

  // A manual port another program holds fails the start: stored, no server.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const uint16_t taken = ntohs(addr.sin_port);
  // The holder is closed only after this call has answered; closed earlier, the port would be free
  // and the start could succeed.
  auto busy = program.call(prefix + "set_embedded_webserver_port", {{"params", {{"type", "manual"}, {"port", taken}}}});
  ::close(held);
  EXPECT_FALSE(busy.ok);
  EXPECT_NE(busy.error().find("webserver-bind-loopback-error"), std::string::npos) << busy.error();
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_port").value, (json{{"type", "manual"}, {"port", taken}}));
  EXPECT_FALSE(program.call("feature_sharedstate_get_shared_state").ok) << "no server runs";

  // A free manual port then starts the server there.
  uint16_t free_port = 0;
  // The search starts between 20000 and 39999, depending on the process id, so that test processes
  // running side by side seldom try the same ports: id 41234 starts at 21234. It ends at the first
  // port that can be bound.
  for (uint16_t candidate = 20000 + static_cast<uint16_t>(::getpid() % 20000); free_port == 0; ++candidate)
    if (bindable(candidate)) free_port = candidate;
  auto manual =
      program.call(prefix + "set_embedded_webserver_port", {{"params", {{"type", "manual"}, {"port", free_port}}}});
  ASSERT_TRUE(manual.ok) << manual.text;
  // The shared state, refused while no server ran, is answered again after a start that succeeds.
  EXPECT_EQ(port_of(shared_state(program)), free_port);
  EXPECT_EQ(raw_exchange(free_port, get("/v1/openapi.json")).status, 200);

  // The secret is stored as given, an empty one too; a missing one is refused.
  auto missing = program.call(prefix + "set_embedded_webserver_api_secret", {{"params", json::object()}});
  EXPECT_FALSE(missing.ok);
  // The setter answers null, unlike the flag setters, which answer the value. Empty is a valid
  // secret; only the absent member above is refused.
  EXPECT_EQ(program.call(prefix + "set_embedded_webserver_api_secret", {{"params", {{"secret", ""}}}}).value, nullptr);
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_api_secret").value, (json{{"secret", ""}}));

  // A popover flag answers its value and restarts nothing.
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_mcp_show_popover_enabled").value, false);
  EXPECT_EQ(program.call(prefix + "set_embedded_webserver_mcp_show_popover_enabled", {{"enabled", true}}).value, true);
  EXPECT_EQ(program.call(prefix + "get_embedded_webserver_mcp_show_popover_enabled").value, true);
  EXPECT_EQ(program.call(prefix + "set_embedded_webserver_http_api_show_popover_enabled", {{"enabled", true}}).value,
            true);
  EXPECT_EQ(port_of(shared_state(program)), free_port);
  program.stop();
}

// Overlapping setters of the three run one after the other: what is stored
// is what the last answer says, and one server listens on its port.
TEST(WebserverE2e, OverlappingSettersKeepEveryChange) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  (void)shared_state(program);
  // The shared state was asked for first so that the server of the start-up is up, and the setters
  // compete with each other rather than with it.
  std::vector<std::thread> callers;
  std::mutex m;
  std::vector<json> answers;
  std::vector<std::string> failures;
  // Even numbers switch the HTTP API on, odd ones MCP, ten of each. A setter that read the
  // settings, then stored them over a change made meanwhile, would lose the other flag.
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&, i] {
      // Each thread has a connection of its own, so the calls can really overlap.
      auto client = test_support::IpcClient::connect(home.socket);
      const std::string command = i % 2 ? "set_embedded_webserver_mcp_enabled" : "set_embedded_webserver_http_api_enabled";
      // A failed connection is turned into a failed answer, so both kinds of failure are collected
      // in one place below.
      auto answer = client ? client->call("feature_usersettings_" + command, {{"enabled", true}})
                           : Result<test_support::Answer>(fail(client.error()));
      // Guards both vectors. They are read without it after the joins, when no caller is left. The
      // threads make no assertions and leave the judging to the main thread.
      std::lock_guard lock(m);
      if (!answer)
        failures.push_back(answer.error().render());
      else if (!answer->ok)
        failures.push_back(answer->text);
      else
        answers.push_back(answer->value);
    });
  for (auto& caller : callers) caller.join();
  ASSERT_EQ(answers.size(), 20u) << testing::PrintToString(failures) << program.stderr_text();
  const json stored{{"httpApiEnabled", program.call("feature_usersettings_get_embedded_webserver_http_api_enabled").value},
                    {"mcpEnabled", program.call("feature_usersettings_get_embedded_webserver_mcp_enabled").value}};
  // Both flags must have survived the twenty restarts; one overwritten by an older copy would read
  // false.
  EXPECT_EQ(stored, (json{{"httpApiEnabled", true}, {"mcpEnabled", true}}));
  const uint16_t port = port_of(shared_state(program));
  const std::string listening =
      test_support::run_command("ss -ltnH 'sport = :" + std::to_string(port) + "' | awk '{print $4}'").output;
  // One line means one listener on the port of the last state.
  EXPECT_EQ(listening, "127.0.0.1:" + std::to_string(port) + "\n");
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
