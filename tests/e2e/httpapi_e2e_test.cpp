// The automation API of the real binary: its bearer check, POST /v1/files as
// curl meets it, and the README's curl line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/analytics_bodies.hpp"
#include "e2e/main_road.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::raw_exchange;

// The program with the HTTP API switched on; its port.
uint16_t api_on(Running& program) {
  const auto on = program.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
  EXPECT_TRUE(on.ok) << on.text;
  // A failed call gives port 0. Callers in test bodies and fixtures assert on it, because this
  // function returns a value and so cannot use the ASSERT macros itself.
  if (!on.ok) return 0;
  const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// Writes the secret as the settings store keeps it (the start-up's
// bootstrap, which would store one, never runs here).
void store_secret(const PrivateHome& home, const std::string& secret) {
  // The JSON text is placed between single quotes in the SQL below, so the secret passed in must
  // not contain one.
  const std::string value = json{{"secret", secret}}.dump();
  // An upsert, so the same helper serves the first write and each later replacement within a test.
  home.query(home.stores_database, "INSERT INTO user_settings (key, value) VALUES ('embedded_webserver_api_secret', '" +
                                       value + "') ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
  // Read back, so that a write that did not land fails here and not as a puzzling 401 or 200
  // later. The query's output ends in a line feed, hence the one added to the expected value.
  EXPECT_EQ(home.query(home.stores_database,
                       "SELECT value FROM user_settings WHERE key = 'embedded_webserver_api_secret';"),
            value + "\n");
}

// The caller's header line must bring its own CRLF, or be empty. The CRLF added after it is the
// blank line that ends the request head, without which the server would go on waiting. The tests
// expect the whole list back in spite of ids=x.
test_support::RawResponse get_files(uint16_t port, const std::string& authorization_line) {
  return raw_exchange(port, "GET /v1/files?ids=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization_line + "\r\n");
}

// The steps build on one running program: refusals, then the accepted spellings, then the secret
// swapped and emptied under it, and last the log, which must tell of the refusals without giving
// the secrets away.
TEST(HttpApiE2e, TheBearerCheck) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  const uint16_t port = api_on(program);
  ASSERT_NE(port, 0);
  const std::string secret = "known_Secret_0123";
  store_secret(home, secret);

  const struct {
    const char* name;
    std::string header;  // the whole Authorization line, or nothing
  } refused[] = {
      {"none", ""},
      {"scheme_alone", "Authorization: Bearer\r\n"},
      {"empty_token", "Authorization: Bearer \r\n"},
      {"two_spaces", "Authorization: Bearer  " + secret + "\r\n"},
      // (A space after the secret never arrives: HTTP drops white space
      // around a header value; the check itself is tested in-process.)
      {"basic", "Authorization: Basic x\r\n"},
      {"token_scheme", "Authorization: Token " + secret + "\r\n"},
      {"high_byte", "Authorization: Bearer " + secret + "\x80\r\n"},
      {"wrong", "Authorization: Bearer " + secret + "x\r\n"},
  };
  // To the caller all refusals look alike: same status, same challenge, same body. Which rule was
  // broken shows only in the log, checked at the end.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = get_files(port, c.header);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r.body, R"({"error":"Invalid bearer token"})");
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
  }
  // The scheme name is compared without regard to case, as HTTP defines it, while the token must
  // match exactly.
  for (const char* scheme : {"Bearer", "bearer", "BEARER"}) {
    const auto r = get_files(port, std::string("Authorization: ") + scheme + " " + secret + "\r\n");
    EXPECT_EQ(r.status, 200) << scheme;
    EXPECT_EQ(r.body, R"({"files":{}})") << scheme;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }

  // A secret replaced between two requests applies to the next.
  store_secret(home, "second_Secret");
  // The old secret must fail as well as the new one succeed; otherwise a value cached at start-up
  // would go unnoticed.
  EXPECT_EQ(get_files(port, "Authorization: Bearer " + secret + "\r\n").status, 401);
  EXPECT_EQ(get_files(port, "Authorization: Bearer second_Secret\r\n").status, 200);
  // An empty stored secret refuses every request.
  store_secret(home, "");
  // The token " " ends up as a bare "Bearer" once the trailing white space is dropped, so it
  // checks that an empty token does not equal the empty stored secret.
  for (const char* token : {"x", "second_Secret", " "})
    EXPECT_EQ(get_files(port, std::string("Authorization: Bearer ") + token + "\r\n").status, 401) << token;

  // The log is read only once the program has stopped, so lines written late are in it too.
  program.stop();
  const std::string log = program.stderr_text();
  EXPECT_NE(log.find("httpapi-bearer-auth-unauthorized"), std::string::npos) << log;
  EXPECT_NE(log.find("token_mismatch"), std::string::npos);
  EXPECT_NE(log.find("unsupported_authorization_scheme"), std::string::npos);
  // The refused headers above also carried the secret, for example with an "x" appended or under
  // the Token scheme, so this catches a log line that repeats what the client sent as well as one
  // that prints the stored value.
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("second_Secret"), std::string::npos);
}

// A status of 0 means curl reported no HTTP answer; the body is a discarded JSON value when the
// reply text does not parse.
struct Reply {
  int status = 0;
  json body;
};

// Each test enters its private session and then calls start() itself, since a SetUp would run
// before the session exists. A failed ASSERT inside start() only leaves start(), so tests check
// HasFatalFailure() before going on.
class PostFiles : public ::testing::Test {
 protected:
  // The program over the main-road fixtures (initialised, so that files can
  // be added), with the API on; after the test entered its private session.
  void start() {
    // The program's analytics go to the scripted server below, where a test can read the event
    // bodies.
    road_.start(analytics_.url("/i/v0/e/"));
    ASSERT_TRUE(road_.client);
    port_ = api_on(road_.program);
    ASSERT_NE(port_, 0);
    // What the README has a person read through the socket.
    const auto secret = road_.program.call("feature_usersettings_get_embedded_webserver_api_secret");
    ASSERT_TRUE(secret.ok) << secret.text;
    secret_ = secret.value.at("secret").get<std::string>();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Without a client the start failed or was never reached, and there is nothing to stop.
    if (road_.client) road_.stop();
  }

  // curl's answer to a POST of `body_file` (or a body text).
  Reply post(const std::string& body, const std::string& content_type = "application/json") {
    // The body travels in a file, so its quotes need no shell escaping and a two-megabyte body
    // does not run into the limit on command-line length.
    const fs::path file = road_.home.tmp.path() / "body.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(file, std::ios::binary) << body;
    const fs::path out = road_.home.tmp.path() / "reply.json";
    const auto run = test_support::run_command(
        // A refused body is never read: curl waits for the answer before sending it.
        "curl -sS --expect100-timeout 60 -H 'Expect: 100-continue' -o '" + out.string() + "' -w '%{http_code}' -X POST 'http://127.0.0.1:" + std::to_string(port_) +
        "/v1/files' -H 'Authorization: Bearer " + secret_ + "' -H 'Content-Type: " + content_type +
        "' --data-binary @'" + file.string() + "'");
    Reply reply;
    // curl prints only the status code to its standard output, as the body goes to the -o file.
    // atoi turns the "000" of a failed connection, or output without a leading number, into 0,
    // which no expected status matches.
    reply.status = std::atoi(run.output.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions lets a reply that is not JSON show up as a failed expectation in
    // the test.
    reply.body = json::parse(text.str(), nullptr, false);
    return reply;
  }
  // An empty list still yields an array: files({}) is {"files":[]}, a valid request that adds
  // nothing.
  static std::string files(std::vector<json> items) { return json{{"files", json(std::move(items))}}.dump(); }
  static json item(const fs::path& p) { return json{{"inputFileAbsolutePath", p.string()}}; }
  // The current list as the API reports it, keyed by file id. A reply that is not JSON throws and
  // so fails the test.
  json listed() {
    const auto r = get_files(port_, "Authorization: Bearer " + secret_ + "\r\n");
    return json::parse(r.body);
  }

  // Declared before road_, so it is destroyed after it and is still there while the program shuts
  // down.
  test_support::ScriptedServer analytics_{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  MainRoad road_;
  uint16_t port_ = 0;
  std::string secret_;
  // The initialiser reads road_, so this member must stay declared after it. The directory itself
  // is made in start().
  fs::path dir_ = road_.home.tmp.path() / "media";
};

// The table holds refusals and requests with an empty file list, so the list must still be empty
// after it. Only then are files added for real.
TEST_F(PostFiles, OneTableOfReplies) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The contents never matter here: being added depends on the path, and the test does not wait
  // for any compression.
  std::ofstream(dir_ / "a.mp4") << "not really a video";
  std::ofstream(dir_ / "noext") << "x";
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "b.mp4") << "another";
  fs::create_symlink(dir_ / "b.mp4", dir_ / "link.mp4");
  const std::string fixed_422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string empty = files({});
  // White space after a JSON value is legal, so padding changes the size alone. {"files":[]} is 12
  // bytes, so 2,097,140 spaces bring it to exactly 2 MiB, which is accepted; the over_limit case
  // adds one more and gets 413.
  std::string at_limit = empty + std::string(2'097'152 - empty.size(), ' ');

  const struct {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
    std::string error;  // the start of the reply's error, "" when 200
  } cases[] = {
      {"text_plain", empty, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"charset", empty, "application/json; charset=utf-8", 200, ""},
      {"suffix", empty, "application/problem+json", 200, ""},
      {"over_limit", at_limit + " ", "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"at_limit", at_limit, "application/json", 200, ""},
      {"empty_object", "{}", "application/json", 422, fixed_422 + "missing field `files`"},
      {"two_values", empty + empty, "application/json", 400, "Failed to parse the request body as JSON: "},
      {"lower_case_tag", files({{{"inputFileAbsolutePath", "/a"}, {"inputFileBehaviour", {{"type", "keep"}}}}}),
       "application/json", 422,
       fixed_422 + "files[0].inputFileBehaviour: unknown variant `keep`, expected one of `SavedPresets`, `Keep`, "
                   "`MoveToTrash`"},
      {"item_array_of_four", files({{nullptr, "/a", nullptr, nullptr}}), "application/json", 422,
       fixed_422 + "files[0]: invalid length 4"},
      {"array_form_read", json::array({json::array({item(dir_ / "none.mp4")})}).dump(), "application/json", 400,
       "Path does not exist: '" + (dir_ / "none.mp4").string() + "'"},
      {"relative", files({item("movie.mp4")}), "application/json", 400, "Path is not absolute: 'movie.mp4'"},
      {"missing_second", files({item(dir_ / "a.mp4"), item(dir_ / "gone.mp4")}), "application/json", 400,
       "Path does not exist: '" + (dir_ / "gone.mp4").string() + "'"},
      {"directory", files({item(dir_ / "folder")}), "application/json", 400,
       "Path is not a file: '" + (dir_ / "folder").string() + "'"},
      {"custom_directory_is_a_file",
       files({{{"inputFileAbsolutePath", (dir_ / "a.mp4").string()},
               {"outputDirectory", {{"type", "CustomDirectory"}, {"absolutePath", (dir_ / "a.mp4").string()}}}}}),
       "application/json", 400, "Path is not a directory: '" + (dir_ / "a.mp4").string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, json::parse(R"({"files":{}})"));
      continue;
    }
    ASSERT_TRUE(r.body.is_object()) << r.body;
    ASSERT_EQ(r.body.size(), 1u);
    // rfind from position 0 is a prefix test, so cases such as two_values need not spell out the
    // parser's own details that follow.
    EXPECT_EQ(r.body["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  // The missing_second case named the existing a.mp4 before the missing file, so this also shows
  // that one bad path keeps the whole request from adding anything.
  EXPECT_EQ(listed(), json::parse(R"({"files":{}})")) << "nothing was added";

  // Added files: a link to a file, an output directory created two levels deep,
  // a file without extension skipped.
  const fs::path created = dir_ / "out" / "deeper";
  const Reply added = post(files({item(dir_ / "link.mp4"), item(dir_ / "noext"),
                                  {{"inputFileAbsolutePath", (dir_ / "a.mp4").string()},
                                   {"outputDirectory", {{"type", "CustomDirectory"}, {"absolutePath", created}}}}}));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_TRUE(fs::is_directory(created));
  const json& statuses = added.body.at("files");
  // The queue's scan leaves a file without extension out, or answers it skipped.
  if (statuses.contains((dir_ / "noext").string())) {
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(statuses.at((dir_ / "noext").string()), (json{{"type", "Skipped"}, {"reason", "file-extension-missing"}}));
  }
  // The reply is keyed by the path as it was sent: the link appears as link.mp4, not as its target
  // b.mp4.
  for (const fs::path& p : {dir_ / "link.mp4", dir_ / "a.mp4"}) {
    EXPECT_EQ(statuses.at(p.string()).at("type"), "Added") << p;
    EXPECT_TRUE(statuses.at(p.string()).at("id").get<std::string>().starts_with("file_"));
  }
  // The link and a.mp4; the file without extension is not listed, whichever way the reply treated
  // it.
  EXPECT_EQ(listed().at("files").size(), 2u);
}

// One clip goes from POST to finished output, and the bodies gathered on the way are checked
// against the schemas. The later steps depend on that job being done, as they compare an idle
// queue with a busy one.
TEST_F(PostFiles, TheMainRoadThroughTheApi) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string clip = road_.clip.string();
  const Reply first = post(files({item(road_.clip)}));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.body.at("files").at(clip).at("type"), "Added") << first.body;
  const std::string id = first.body.at("files").at(clip).at("id");
  EXPECT_TRUE(id.starts_with("file_")) << id;

  // Done, with an output ffprobe reads.
  json status;
  // An "error" status also ends the wait, so a failed compression is reported at once by the next
  // assertion and not after two minutes. The last entry seen stays in `status` for the checks that
  // follow.
  ASSERT_TRUE(eventually(
      [&] {
        const json listing = listed();
        if (!listing.at("files").contains(id)) return false;
        status = listing.at("files").at(id);
        const std::string type = status.at("status").at("type");
        return type == "completed" || type == "error";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << status << road_.program.stderr_text();
  ASSERT_EQ(status.at("status").at("type"), "completed") << status;
  EXPECT_EQ(status.at("inputPath"), clip);
  EXPECT_EQ(status.at("fileSource"), (json{{"type", "EMBEDDED_WEB_SERVER"}}));
  // The plain json type sorts its keys, which would hide the order on the wire, so the reply is
  // fetched again and parsed as ordered_json.
  std::vector<std::string> keys;
  const auto ordered =
      nlohmann::ordered_json::parse(get_files(port_, "Authorization: Bearer " + secret_ + "\r\n").body);
  for (const auto& [key, value] : ordered.at("files").at(id).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "mediaType", "inputPath", "inputFileSize", "outputFiles", "status",
                                            "fileSource"}));
  ASSERT_EQ(status.at("outputFiles").size(), 1u) << status;
  const std::string output = status.at("outputFiles").at(0).at("path");
  const auto probed = test_support::run_command("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" +
                                                output + "' 2>&1");
  EXPECT_TRUE(probed.ok()) << probed.output;
  // ffprobe names a family of formats, such as "mov,mp4,m4a", so the name is searched for and not
  // compared whole.
  EXPECT_NE(probed.output.find("mp4"), std::string::npos) << probed.output;

  // Real bodies against the served document's schemas (the pinned ajv of
  // tests/reference/openapi, installed by scripts/test).
  const fs::path bodies = road_.home.tmp.path() / "bodies";
  fs::create_directories(bodies);
  // The document is requested without an Authorization header.
  std::ofstream(bodies / "document.json")
      << raw_exchange(port_, "GET /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
  std::ofstream(bodies / "get.json") << get_files(port_, "Authorization: Bearer " + secret_ + "\r\n").body;
  std::ofstream(bodies / "post.json") << first.body.dump();
  // This request is only validated, never sent, so its output directory "/o" need not exist.
  std::ofstream(bodies / "request.json")
      << json{{"files", json::array({{{"inputFileAbsolutePath", clip},
                                      {"outputDirectory", {{"type", "CustomDirectory"}, {"absolutePath", "/o"}}},
                                      {"presets", {{"quality", 5}}}}})}}
             .dump();
  // After the ajv directory and the document, the arguments come in pairs: a schema name, then the
  // file to check against it.
  const auto validated = test_support::run_command(
      "node '" + std::string(QUENLO_SOURCE_DIR) + "/tests/e2e/httpapi_schemas.js' '" + QUENLO_SOURCE_DIR +
      "/tests/reference/openapi' '" + (bodies / "document.json").string() + "' GetFilesResponse '" +
      (bodies / "get.json").string() + "' ProcessFilesResponse '" + (bodies / "post.json").string() +
      "' ProcessFilesRequest '" + (bodies / "request.json").string() + "' 2>&1");
  EXPECT_TRUE(validated.ok()) << validated.output << " (node and 'npm ci' in tests/reference/openapi are needed)";

  // Idle: a new POST replaces the list, and the listed path comes back with a new id.
  const Reply again = post(files({item(road_.clip)}));
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_EQ(again.body.at("files").at(clip).at("type"), "Added") << again.body;
  const std::string second = again.body.at("files").at(clip).at("id");
  // A new id shows that the finished entry was replaced and not merely reported again.
  EXPECT_NE(second, id);
  const json listing = listed();
  EXPECT_FALSE(listing.at("files").contains(id)) << listing;
  EXPECT_TRUE(listing.at("files").contains(second)) << listing;

  // While its job is still to finish, a listed path is not added again: a
  // clip whose compression outlasts the next request many times over.
  const fs::path longer = road_.clips / "longer.mp4";
  // 30 seconds at 25 frames a second make 750 frames, enough work for the job to be still
  // unfinished when the same path is posted again.
  const auto made = test_support::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=30:size=320x240:rate=25 -pix_fmt yuv420p '" +
      longer.string() + "' 2>&1");
  ASSERT_TRUE(made.ok()) << made.output;
  const Reply added = post(files({item(longer)}));
  ASSERT_EQ(added.body.at("files").at(longer.string()).at("type"), "Added") << added.body;
  const Reply repeated = post(files({item(longer)}));
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  // The second answer must carry the id of the first job, so a client that repeats a request can
  // still follow the file.
  EXPECT_EQ(repeated.body.at("files").at(longer.string()),
            (json{{"type", "AlreadyExists"}, {"id", added.body.at("files").at(longer.string()).at("id")}}))
      << repeated.body;
}

// Two refusals with different reasons are provoked, one with a made-up token and one with the real
// secret under a wrong scheme; the events must carry the reasons and neither token.
TEST_F(PostFiles, RefusalsReachAnalyticsWithTheReasonAlone) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(get_files(port_, "Authorization: Bearer guessed-Token-42\r\n").status, 401);
  EXPECT_EQ(get_files(port_, "Authorization: Token " + secret_ + "\r\n").status, 401);
  // Events may share a request: wait for each reason.
  ASSERT_TRUE(wait_for_body(analytics_, "token_mismatch")) << road_.program.stderr_text();
  ASSERT_TRUE(wait_for_body(analytics_, "unsupported_authorization_scheme")) << road_.program.stderr_text();
  bool mismatch = false, scheme = false;
  for (const std::string& body : bodies(analytics_)) {
    // Both tokens are looked for before the filter below, so they must be absent from every
    // request received, whatever event it holds.
    EXPECT_EQ(body.find("guessed-Token-42"), std::string::npos) << body;
    EXPECT_EQ(body.find(secret_), std::string::npos) << body;
    if (body.find("httpapi-bearer-auth-unauthorized") == std::string::npos) continue;
    // The flags gather over all bodies, as the two reasons may arrive together or in separate
    // requests.
    mismatch = mismatch || body.find("token_mismatch") != std::string::npos;
    scheme = scheme || body.find("unsupported_authorization_scheme") != std::string::npos;
  }
  EXPECT_TRUE(mismatch);
  EXPECT_TRUE(scheme);
}

TEST_F(PostFiles, TheReadmeCurlLineAddsAFile) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  std::ifstream readme(std::string(QUENLO_SOURCE_DIR) + "/README.md");
  std::string line, curl;
  // The command must stand on a single line that begins with "curl "; if several match, the last
  // one is run.
  while (std::getline(readme, line))
    if (line.starts_with("curl ") && line.find("/v1/files") != std::string::npos) curl = line;
  ASSERT_FALSE(curl.empty());
  // The line is run as written, from the clips directory, with the address and secret supplied
  // through the two environment variables. Its output must be the JSON reply alone, as it is
  // parsed whole.
  const auto run = test_support::run_command("cd '" + road_.clips.string() + "' && export QUENLO_URL='http://127.0.0.1:" +
                                             std::to_string(port_) + "' QUENLO_SECRET='" + secret_ + "' && " + curl);
  ASSERT_TRUE(run.ok()) << run.output;
  const json reply = json::parse(run.output);
  EXPECT_EQ(reply.at("files").at(road_.clip.string()).at("type"), "Added") << reply;
}

}  // namespace
}  // namespace quenlo::e2e
