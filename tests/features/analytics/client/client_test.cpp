/*
 * Runs the analytics client against a scripted local server and checks what it posts, drops or
 * refuses. Each test builds a client with make, which injects the storage, the switch, the filter,
 * the secret and both clocks, then waits for capture on the fixture's runtime and looks at the
 * requests the server has received. Tests steer a client through the fixture's fields, which the
 * injected functions read when called, so a change also reaches a client that already exists.
 */
#include "features/analytics/client/posthog_client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "features/analytics/storage/storage_support.hpp"
#include "service/http/support/servers.hpp"

namespace quenlo::features::analytics::client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An empty body of declared length and a closed connection make every reply complete in itself, so
// the client has nothing further to wait for.
const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// popen connects only one direction, so the input reaches the command through a file and the
// output comes back through the pipe. pclose waits for the command, and a non-zero exit status
// fails the test.
std::string run(const std::string& command, const std::string& input) {
  // One file per process: ctest runs the cases of this binary side by side.
  const std::string file = ::testing::TempDir() + "/analytics_client_input." + std::to_string(::getpid());
  // The temporary stream is flushed and closed at the end of this statement, before the command
  // opens the file.
  std::ofstream(file, std::ios::binary) << input;
  FILE* pipe = popen((command + " < " + file).c_str(), "r");
  std::string out;
  if (pipe) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned matters for values from 0x80 up, which could otherwise give a
  // negative index. 0x8b gives the indexes 8 and 11, so "8b".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

struct Posted {
  std::string head;
  std::string body;
};

// Cuts at the first blank line and skips its four characters. The request must contain that blank
// line.
Posted split(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  return {request.substr(0, at), request.substr(at + 4)};
}

struct ClientTest : test::StorageFixture {
  test_support::ScriptedServer server{kOk};
  // The client's clock function holds the same pointer, so adding to *mono moves time for an
  // existing client without any sleeping.
  std::shared_ptr<std::chrono::nanoseconds> mono = std::make_shared<std::chrono::nanoseconds>(1s);
  bool enabled = true;
  // Three states matter: no section means the built-in filter, a section with an absent or blank
  // pattern lets everything through, and a section with a pattern uses that pattern.
  std::optional<FilterSection> filter;  // the default filter unless set
  std::string old_tz;

  ClientTest() {
    // The zone is fixed so that a local time in a body would be the same on every machine; the old
    // value is kept for the destructor. tzset makes the C library take up the change.
    if (const char* tz = std::getenv("TZ")) old_tz = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
    // A device id stored in advance is the same on every run, which the comparison with golden
    // files needs.
    EXPECT_TRUE(rt.run(storage->store().set(std::string("device_id"), std::string("device_id_fixed"))));
  }
  ~ClientTest() override {
    if (old_tz.empty()) unsetenv("TZ");
    else setenv("TZ", old_tz.c_str(), 1);
    tzset();
  }

  // The test's server unless a URL is given.
  PosthogClient make(std::optional<std::string> url = std::nullopt) {
    ClientInputs in;
    in.storage = storage;
    // This function and the next one hold the fixture's address, so a client must not outlive the
    // fixture.
    in.analytics_enabled = [this]() -> runtime::Task<bool> { co_return enabled; };
    in.filter_section = [this]() -> runtime::Task<std::optional<FilterSection>> { co_return filter; };
    in.secrets = [] { return service::posthog::Secrets{"proxy-secret-123"}; };
    // One billion seconds after the epoch plus 42 microseconds: a fixed time whose fraction,
    // 000042, would expose lost leading zeros.
    in.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1'000'000'000'000'042LL)); };
    in.monotonic = [m = mono] { return *m; };
    in.http = default_http_options();
    // Only an absent URL selects the test's server. An empty string is passed on as it is, and the
    // client takes it as having no service.
    return PosthogClient({.api_url = url ? *url : server.url("/i/v0/e/"),
                          .api_key = "phc_test",
                          .library_name = "quenlo-desktop",
                          .version = "1.2.3"},
                         std::move(in));
  }
  Result<void> capture(PosthogClient& client, events::Event e) { return rt.run(client.capture(std::move(e))); }
};

// Covers the awkward parts of an error event: a second frame with nothing filled in, home
// directory paths in a cause and in a frame, and a payload key named like the event's own
// thread_name, so that the golden body settles how the two are told apart.
events::NonFatalError error_with_payload_and_stack() {
  events::NonFatalError e;
  e.message = "some-step-failed";
  e.thread_name = "worker";
  e.causes = {"some-step-failed", "open /home/someone/video.mov: no such file"};
  stacktrace_parser::Frame frame;
  frame.function = "quenlo::do_work";
  frame.filename = "/home/someone/src/work.cpp";
  frame.lineno = 42;
  frame.colno = 7;
  e.stacktrace = stacktrace_parser::Stacktrace{{frame, stacktrace_parser::Frame{}}};
  e.payload = json{{"attempt", 2}, {"thread_name", "payload"}};
  return e;
}

struct GoldenCase {
  const char* name;
  events::Event event;
};

TEST_F(ClientTest, EachEventIsOneGzipPostMatchingItsGoldenBody) {
  std::vector<GoldenCase> cases;
  cases.push_back({"app_launch", events::AppLaunch{}});
  cases.push_back({"panic", events::PanicHook{.message = "index out of range", .location_file = "/home/someone/src/app.cpp",
                                              .location_line = "12", .location_column = "5", .thread_name = "main"}});
  events::SignalRecovery signal;
  signal.signal_info_raw = "Ok(\"signal=6 timestamp=999999000\")";
  signal.signal_value = "6";
  signal.signal_timestamp = "999999000";
  cases.push_back({"signal", signal});
  cases.push_back({"error", error_with_payload_and_stack()});
  auto client = make();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(capture(client, cases[i].event));
    auto requests = server.requests();
    // The server keeps its requests across the loop, so after case i there must be exactly i + 1:
    // one post for each event.
    ASSERT_EQ(requests.size(), i + 1);
    Posted posted = split(requests[i]);
    EXPECT_TRUE(posted.head.starts_with("POST /i/v0/e/ HTTP/1.1"));
    EXPECT_NE(posted.head.find("\r\nContent-Encoding: gzip"), std::string::npos);
    EXPECT_NE(posted.head.find("\r\nContent-Type: application/json"), std::string::npos);
    EXPECT_EQ(posted.head.find("phc_test"), std::string::npos) << "the key travels in the body only";
    // The ten bytes of the gzip header: signature, deflate method, no flags, a zero modification
    // time, no extra flags and an unknown system. With the time at zero, the header does not
    // change from run to run.
    EXPECT_TRUE(hex(posted.body).starts_with("1f8b08000000000000ff"));
    const std::string body = run("gzip -dc", posted.body);
    std::ifstream golden(std::string(ANALYTICS_TESTS_DIR) + "/golden/" + cases[i].name + ".json");
    std::string expected((std::istreambuf_iterator<char>(golden)), {});
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(body, expected);
    // jq sorts the keys and drops the spacing. Getting the same text back proves that the body was
    // already compact and sorted.
    std::string sorted = run("jq -S -c .", body);
    while (!sorted.empty() && sorted.back() == '\n') sorted.pop_back();
    EXPECT_EQ(sorted, body);
  }
}

TEST_F(ClientTest, DefaultFilterDropsWindowEventsButNotLaunch) {
  auto client = make();
  ASSERT_TRUE(capture(client, events::WindowEvent{.label = "main", .event_type = events::WindowEventType::FocusGained}));
  EXPECT_EQ(server.requests().size(), 0u);
  ASSERT_TRUE(capture(client, events::AppLaunch{}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, RemotePatternThatDoesNotCompileFailsEveryEvent) {
  filter = FilterSection{"("};
  auto client = make();
  // Two rounds show that the broken pattern is reported for each event and not just for the first.
  // The failure comes from capture, as building the client succeeds.
  for (int i = 0; i < 2; ++i) {
    auto sent = capture(client, events::AppLaunch{});
    ASSERT_FALSE(sent);
    auto chain = sent.error().chain();
    EXPECT_EQ(chain[0], "analytics-client-filter-request");
    EXPECT_EQ(chain[1], "analytics-client-filters-invalid-regex");
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ClientTest, BlankOrAbsentRemotePatternLetsEverythingThrough) {
  for (auto section : {FilterSection{"  \t"}, FilterSection{std::nullopt}}) {
    filter = section;
    auto client = make();
    // The built-in filter drops this kind of event, so its arrival proves that a blank or absent
    // pattern replaces that filter instead of falling back to it.
    ASSERT_TRUE(capture(client, events::WindowEvent{}));
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, SwitchedOffPostsNothing) {
  enabled = false;
  auto client = make();
  ASSERT_TRUE(capture(client, events::AppLaunch{}));
  ASSERT_TRUE(capture(client, error_with_payload_and_stack()));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ClientTest, RateLimitsOnTheInjectedClock) {
  filter = FilterSection{};
  auto client = make();
  // The clock stands still, so all ten fall into the same second, and the differing stages keep
  // them from being dropped as equal. The eleventh is refused with an error, unlike a duplicate,
  // which is dropped with success.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(capture(client, events::BootstrapError{.stage = std::to_string(i)})) << i;
  auto refused = capture(client, events::BootstrapError{.stage = "11"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"analytics-client-send-event-rate-limit-error", "gate-run-per-sec-limit"}));
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(ClientTest, EqualEventsAreDroppedWithinTheirWindow) {
  filter = FilterSection{};
  auto client = make();
  ASSERT_TRUE(capture(client, events::BootstrapError{.stage = "same", .duration_millis = 1}));
  *mono += 59s;
  // The duration differs, yet the event counts as equal, so that field takes no part in the
  // comparison. The first was sent at 1 s on the clock; this one, at 60 s, is still inside the
  // window, and the next, at 61 s, goes out. A dropped event therefore does not extend the window.
  ASSERT_TRUE(capture(client, events::BootstrapError{.stage = "same", .duration_millis = 2}));
  EXPECT_EQ(server.requests().size(), 1u) << "dropped silently";
  *mono += 1s;
  ASSERT_TRUE(capture(client, events::BootstrapError{.stage = "same", .duration_millis = 3}));
  EXPECT_EQ(server.requests().size(), 2u);
  // Priority events: one second.
  ASSERT_TRUE(capture(client, events::AppClose{}));
  ASSERT_TRUE(capture(client, events::AppClose{}));
  EXPECT_EQ(server.requests().size(), 3u);
  *mono += 1s;
  ASSERT_TRUE(capture(client, events::AppClose{}));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ClientTest, SecretsArriveRedacted) {
  auto client = make();
  auto e = error_with_payload_and_stack();
  e.causes.push_back("token proxy-secret-123 refused");
  ASSERT_TRUE(capture(client, e));
  // The body is unpacked first, because a search in the compressed bytes would miss the secret
  // even if it were there.
  const std::string body = run("gzip -dc", split(server.requests().at(0)).body);
  EXPECT_EQ(body.find("proxy-secret-123"), std::string::npos);
  EXPECT_NE(body.find("token [redacted] refused"), std::string::npos);
}

TEST_F(ClientTest, TransportFailureAndInvalidUrl) {
  auto client = make("not a url");
  auto sent = capture(client, events::AppLaunch{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().chain()[0], "analytics-client-send-event-send-error");
  EXPECT_TRUE(sent.error().chain()[1].starts_with("posthog-client send-event-error: "));
}

TEST_F(ClientTest, WithoutAServiceEventsAreStillMadeAndFilteredButNothingIsSentOrRefused) {
  filter = FilterSection{};
  auto client = make(std::string());
  // Past the limit that sending would set, and with every kind of body.
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(capture(client, events::BootstrapError{.stage = std::to_string(i)})) << i;
  ASSERT_TRUE(capture(client, error_with_payload_and_stack()));
  // The filter still runs first: its broken pattern fails the event as with a service.
  filter = FilterSection{"("};
  auto refused = capture(client, events::AppLaunch{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain()[0], "analytics-client-filter-request");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ClientTest, ServerErrorCountsAsDelivered) {
  test_support::ScriptedServer failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto client = make(failing.url("/i/v0/e/"));
  // A 500 reply still makes capture succeed, and the single request below shows that nothing is
  // sent again.
  ASSERT_TRUE(capture(client, events::AppLaunch{}));
  EXPECT_EQ(failing.requests().size(), 1u);
}

}  // namespace
}  // namespace quenlo::features::analytics::client
