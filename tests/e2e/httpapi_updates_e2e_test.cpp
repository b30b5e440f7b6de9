// The file-status stream of the real binary: curl follows a clip through its
// compression, other streams see only what they follow, refused bodies and a
// missing token open no stream, a real frame fits the API document, and a
// burst of list states reaches the stream whole while the socket gets it paced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "e2e/main_road.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"
#include "support/sse_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::SseClient;

// The lines of `curl -N`, read as they come.
class CurlStream {
 public:
  explicit CurlStream(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  ~CurlStream() {
    if (pipe_) ::pclose(pipe_);
  }
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;
  // The next line without its line feed; none once curl has ended.
  std::optional<std::string> line() {
    std::string out;
    int c = 0;
    while (pipe_ && (c = std::fgetc(pipe_)) != EOF) {
      if (c == '\n') return out;
      out += static_cast<char>(c);
    }
    return std::nullopt;
  }

 private:
  FILE* pipe_;
};

class FilesUpdates : public ::testing::Test {
 protected:
  void start() {
    road_.start();
    ASSERT_TRUE(road_.client);
    const auto on = road_.program.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.text;
    const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
    port_ = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    const auto secret = road_.program.call("feature_usersettings_get_embedded_webserver_api_secret");
    ASSERT_TRUE(secret.ok) << secret.text;
    secret_ = secret.value.at("secret").get<std::string>();
  }
  void TearDown() override {
    if (road_.client && !stopped_) road_.stop();
  }
  std::string bearer() const { return "Authorization: Bearer " + secret_ + "\r\n"; }
  std::unique_ptr<SseClient> open(const std::string& body) {
    return std::make_unique<SseClient>(port_, body, "/v1/files-updates", bearer());
  }
  std::string add_clip() {
    const std::string body = json{{"files", {{{"inputFileAbsolutePath", road_.clip.string()}}}}}.dump();
    const auto r = test_support::raw_exchange(
        port_, "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + bearer() +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).at("files").at(road_.clip.string()).at("id");
  }

  MainRoad road_;
  uint16_t port_ = 0;
  std::string secret_;
  bool stopped_ = false;
};

TEST_F(FilesUpdates, CurlFollowsTheClipThroughItsCompression) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());

  // Refusals first: none of them opens a stream.
  const struct {
    const char* body;
    bool token;
    int status;
  } refused[] = {{R"({"ids":"x"})", true, 422}, {"{}", true, 422}, {R"({"ids":[]})", false, 401}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    SseClient client(port_, c.body, "/v1/files-updates", c.token ? bearer() : "");
    EXPECT_EQ(client.status(), c.status) << client.body();
    EXPECT_FALSE(client.chunked());
  }

  // Opened on an empty list, every file followed: its first data frame is the clip's.
  CurlStream every("curl -sS -N --max-time 300 -X POST 'http://127.0.0.1:" + std::to_string(port_) +
                   "/v1/files-updates' -H 'Authorization: Bearer " + secret_ +
                   "' -H 'Content-Type: application/json' --data '{\"ids\":[]}'");
  auto unknown = open(R"({"ids":["file_0000000000"]})");
  ASSERT_EQ(unknown->status(), 200);
  const std::string id = add_clip();
  ASSERT_TRUE(id.starts_with("file_")) << id;
  auto followed = open(json::array({json::array({id})}).dump());
  ASSERT_EQ(followed->status(), 200);
  const auto first = followed->next_data();
  ASSERT_TRUE(first);
  EXPECT_TRUE(json::parse(first->substr(6)).contains(id)) << *first;

  std::string completed;
  std::vector<std::string> types;
  while (completed.empty()) {
    const auto line = every.line();
    ASSERT_TRUE(line) << "the stream ended; seen " << types.size() << " frames";
    if (line->empty() || *line == ":") continue;
    ASSERT_TRUE(line->starts_with("data: ")) << *line;
    const std::string text = line->substr(6);
    const json frame = json::parse(text);
    ASSERT_EQ(frame.size(), 1u) << text;
    const json& entry = frame.at(id);
    const std::string type = entry.at("status").at("type");
    types.push_back(type);
    ASSERT_NE(type, "error") << text;
    if (type == "completed") completed = text;
  }
  // Each frame is one line of sorted, compact JSON, as jq writes it.
  const auto canonical = test_support::run_command("printf '%s' '" + completed + "' | jq -S -c . 2>&1");
  ASSERT_TRUE(canonical.ok()) << canonical.output;
  EXPECT_EQ(canonical.output, completed + "\n");
  const json done = json::parse(completed).at(id);
  EXPECT_TRUE(done.at("status").at("durationMillis").is_number()) << completed;
  ASSERT_TRUE(done.at("outputFiles").is_array()) << completed;
  EXPECT_EQ(done.at("outputFiles").size(), 1u);

  // A real frame against the inline schema of the served document's 200 reply.
  const fs::path bodies = road_.home.tmp.path() / "bodies";
  fs::create_directories(bodies);
  std::ofstream(bodies / "document.json")
      << test_support::raw_exchange(port_, "GET /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
  std::ofstream(bodies / "frame.json") << completed;
  const auto validated = test_support::run_command(
      "node '" + std::string(QUENLO_SOURCE_DIR) + "/tests/e2e/httpapi_schemas.js' '" + QUENLO_SOURCE_DIR +
      "/tests/reference/openapi' '" + (bodies / "document.json").string() +
      "' '/paths/~1v1~1files-updates/post/responses/200/content/text~1event-stream/schema' '" +
      (bodies / "frame.json").string() + "' 2>&1");
  EXPECT_TRUE(validated.ok()) << validated.output << " (node and 'npm ci' in tests/reference/openapi are needed)";

  // A burst of list states: the stream, which acts on each, gets every one;
  // the socket client, which only shows them, gets them paced, the last one
  // always and never an older after a newer.
  json listed;
  while (true) {
    auto event = road_.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render();
    listed = files_of(*event);
    if (listed.at(id).at("status").at("type") == "completed") break;
  }
  constexpr int kBurst = 40;
  constexpr std::int64_t kBase = 900'000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= kBurst; ++i) {
    listed.at(id).at("status")["durationMillis"] = kBase + i;
    auto emitted = road_.program.call(
        "__test_emit", {{"event", "media-handler-files"}, {"payload", listed.dump()}, {"state", true}});
    ASSERT_TRUE(emitted.ok) << emitted.text;
    std::optional<std::string> line;
    while (true) {
      line = every.line();
      ASSERT_TRUE(line) << "the stream ended at change " << i;
      if (!line->empty() && *line != ":") break;
    }
    EXPECT_EQ(json::parse(line->substr(6)).at(id).at("status").at("durationMillis"), kBase + i) << i;
  }
  std::vector<std::int64_t> shown;
  while (shown.empty() || shown.back() != kBase + kBurst) {
    auto event = road_.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << " after " << shown.size() << " states";
    const json files = files_of(*event);
    const std::int64_t n = files.at(id).at("status").value("durationMillis", std::int64_t{0});
    if (n <= kBase) continue;
    if (!shown.empty()) {
      EXPECT_GT(n, shown.back());
    }
    shown.push_back(n);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LE(shown.size(), static_cast<std::size_t>(took / std::chrono::milliseconds(50)) + 2);

  // The stop ends every stream; the unknown id never had a data frame.
  road_.stop();
  stopped_ = true;
  while (auto chunk = unknown->next()) EXPECT_EQ(*chunk, ":\n\n");
  while (every.line()) {
  }
}

}  // namespace
}  // namespace quenlo::e2e
