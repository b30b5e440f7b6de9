// The file proxy of the real binary as the web UI meets it: a URL and a
// secret from the shared state, requests signed by the openssl program and
// sent with curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::run_command;

// Wraps a string in single quotes so that the shell passes it on as one literal argument. A quote
// inside closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty string still gives '', an argument of its own.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// HMAC-SHA256 of `message` keyed with `secret`, in hex, by openssl.
std::string sign(const std::string& secret, const std::string& message) {
  // printf %s adds no newline, so the digest covers exactly the bytes of the message. With -r
  // openssl prints the digest first, then a space and the name of the input.
  const auto out = run_command("printf %s " + quoted(message) + " | openssl dgst -sha256 -hmac " + quoted(secret) +
                               " -r");
  // Keeps what stands before the first space, which is the bare hex digest.
  return out.output.substr(0, out.output.find(' '));
}

// A status of 0 means that no HTTP status was received, either because curl printed nothing or
// because it printed 000.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with `options`; the body goes to `body_file` when given.
Reply curl(const std::string& url, const std::string& options = "", const fs::path& body_file = {}) {
  // The names depend on the process id alone, so each call reuses the same files. Calls must
  // follow one another and not run in parallel threads.
  const fs::path headers = fs::temp_directory_path() / ("fsproxy-e2e-h-" + std::to_string(::getpid()));
  const fs::path body = body_file.empty() ? fs::temp_directory_path() / ("fsproxy-e2e-b-" + std::to_string(::getpid()))
                                          : body_file;
  // The body goes to a file, the head to another, and only the status code is printed. -g keeps
  // curl from reading brackets and braces in a URL as patterns. The options are pasted in unquoted
  // so that one string can hold several arguments; callers quote the parts that need it.
  const auto r = run_command("curl -s -g -o " + quoted(body.string()) + " -D " + quoted(headers.string()) +
                             " -w '%{http_code}' " + options + " " + quoted(url));
  Reply reply;
  reply.status = r.output.empty() ? 0 : std::stoi(r.output);
  std::ifstream h(headers, std::ios::binary);
  reply.headers.assign(std::istreambuf_iterator<char>(h), {});
  // With a file of the caller's, reply.body stays empty and the file is left for the caller to
  // compare. Otherwise the body is read into memory and its temporary file removed.
  if (body_file.empty()) {
    std::ifstream b(body, std::ios::binary);
    reply.body.assign(std::istreambuf_iterator<char>(b), {});
    fs::remove(body);
  }
  fs::remove(headers);
  return reply;
}

// The value of a header, or an empty string when it is absent. Names match in any case: the search
// runs over a lower-cased copy, and the position found there is used in the original text, so the
// value keeps its own case. The last match wins.
std::string header(const Reply& r, const std::string& name) {
  using test_support::RawResponse;
  const size_t at = RawResponse::lower(r.headers).rfind(RawResponse::lower(name) + ": ");
  if (at == std::string::npos) return "";
  // Skips the name and the two characters of the colon and space; for Content-Type that is 12 + 2
  // = 14 characters from the match. The value then runs to the end of its line.
  const size_t start = at + name.size() + 2;
  return r.headers.substr(start, r.headers.find("\r\n", start) - start);
}

// Builds request URLs signed the way the server checks them. It sends nothing itself: the tests
// pass the URLs to curl, and spoil some of them first.
class Proxy {
 public:
  Proxy(std::string url, std::string secret) : url_(std::move(url)), secret_(std::move(secret)) {}

  // The URL for a request type and parameters: the value signed, the text
  // sent (by default the value), and whether it is signed at all.
  struct Param {
    // An empty `sent` means that the value goes out as it is. The two differ where a character
    // needs escaping: {"index", "+7", "%2B7"} signs +7 but sends %2B7, because a bare plus in a
    // query is commonly read as a space.
    Param(std::string n, std::string v, std::string s = "", bool signed_too = true)
        : name(std::move(n)), value(std::move(v)), sent(std::move(s)), is_signed(signed_too) {}
    std::string name;
    std::string value;
    std::string sent;
    bool is_signed;
  };
  // For type INPUT_FILE, id F and secret S the signed message is
  // timestamp_1734000000000_secret_S_request_type_INPUT_FILE_id_F. The secret is part of the
  // message as well as the HMAC key, but never part of the query. Nothing is percent-encoded here;
  // that is what Param's `sent` is for.
  std::string url(const std::string& type, const std::vector<Param>& params = {},
                  const std::string& timestamp = "1734000000000") const {
    std::string message = "timestamp_" + timestamp + "_secret_" + secret_ + "_request_type_" + type;
    std::string query = "?request_type=" + type + "&timestamp=" + timestamp;
    // The signature depends on the order of the parameters, so they are taken in this fixed order
    // whatever order the caller lists them in. A parameter with another name is left out of both
    // the message and the query.
    for (const char* name : {"id", "index", "resource_path"}) {
      for (const auto& p : params) {
        if (p.name != name) continue;
        // An unsigned parameter still reaches the query, so the server sees one that the signature
        // does not cover. An empty signed value adds "_resource_path_" to the message and
        // "&resource_path=" to the query.
        if (p.is_signed) message += "_" + p.name + "_" + p.value;
        query += "&" + p.name + "=" + (p.sent.empty() ? p.value : p.sent);
      }
    }
    // The signature has to stay last: the first test cuts the URL at its final equals sign to
    // replace it.
    return url_ + query + "&xxx=" + sign(secret_, message);
  }
  const std::string& base() const { return url_; }

 private:
  std::string url_;
  std::string secret_;
};

TEST(FsProxyE2e, SignedRequestsReadQueuedFilesFramesAndRanges) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  test_support::Answer state;
  // Asks until the program answers with success; the last answer stays in `state` for the lines
  // below.
  eventually([&] { return (state = road.program.call("feature_sharedstate_get_shared_state")).ok; },
             test_support::default_timeout);
  // A missing field becomes an empty string, so the check of the address below fails and prints
  // the whole state.
  const std::string base = state.value.value("fs_proxy_server_url", "");
  const std::string secret = state.value.value("fs_proxy_secret", "");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << state.value.dump();
  const Proxy proxy(base, secret);

  auto added = road.client->call("feature_mf_handle_files",
                                 {{"files", json::array({{{"absolutePath", road.clip.string()}}})},
                                  {"source", {{"type", "APP_MENU"}}},
                                  {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok);
  std::string id;
  // An event may come with an empty list, which leaves `id` empty and waits for the next one. Only
  // one file was added, so the key that is kept is its id.
  while (id.empty()) {
    auto event = road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render();
    const json files = files_of(*event);
    for (const auto& [key, file] : files.items()) id = key;
  }
  const std::string size = std::to_string(fs::file_size(road.clip));
  const fs::path copy = road.home.tmp.path() / "served.mp4";

  // The video goes to a file so that cmp can compare it with the original byte by byte.
  const Reply whole = curl(proxy.url("INPUT_FILE", {{"id", id}}), "", copy);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(run_command("cmp -s " + quoted(copy.string()) + " " + quoted(road.clip.string())).ok());
  EXPECT_EQ(header(whole, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(whole, "Access-Control-Allow-Origin"), "*");
  // Kept for the "not modified" case, which sends this same date back and expects 304.
  const std::string modified = header(whole, "Last-Modified");
  EXPECT_FALSE(modified.empty());

  const std::string good = proxy.url("INPUT_FILE", {{"id", id}});
  const std::string signature = good.substr(good.rfind('=') + 1);
  // Keeps the text up to and including the last equals sign, so that any other signature can be
  // appended. A hex digest holds no equals sign, so the cut falls right before it.
  const std::string unsigned_url = good.substr(0, good.rfind('=') + 1);
  std::string upper = signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Replaces the last character before the question mark, with y if it was already x, so the path
  // is sure to differ. The signature does not cover the path and still fits the query, hence 404
  // and not 403.
  const std::string endpoint_changed = [&] {
    std::string u = good;
    const size_t at = u.find('?') - 1;
    u[at] = u[at] == 'x' ? 'y' : 'x';
    return u;
  }();
  // Each row changes one thing about a good request. An empty `body_start` accepts any body, since
  // every string starts with the empty one; such rows check the status alone.
  const struct {
    std::string name;
    std::string url;
    std::string options;
    int status;
    std::string body_start;
  } cases[] = {
      {"upper-case hex", unsigned_url + upper, "", 200, ""},
      {"62 digits", unsigned_url + signature.substr(0, 62), "", 403, "Invalid signature"},
      {"63 digits", unsigned_url + signature.substr(0, 63), "", 403, "Invalid signature"},
      {"65 digits", unsigned_url + signature + "0", "", 403, "Invalid signature"},
      {"unsigned index", proxy.url("INPUT_FILE", {{"id", id}, {"index", "3", "", false}}), "", 403, "Invalid signature"},
      {"signed index", proxy.url("INPUT_FILE", {{"id", id}, {"index", "3"}}), "", 200, ""},
      {"empty parameter", proxy.url("INPUT_FILE", {{"id", id}, {"resource_path", ""}}), "", 200, ""},
      {"old timestamp", proxy.url("INPUT_FILE", {{"id", id}}, "1"), "", 200, ""},
      {"lower-case type", proxy.url("input_file", {{"id", id}}), "", 400, "http-query-error="},
      {"no timestamp", base + "?request_type=INPUT_FILE&xxx=" + signature, "", 400, "http-query-error="},
      {"no signature", base + "?request_type=INPUT_FILE&timestamp=1", "", 400, "http-query-error="},
      {"unknown id", proxy.url("INPUT_FILE", {{"id", "file_nothere"}}), "", 404, "input-file-not-found"},
      {"no thumbnail yet", proxy.url("INPUT_FILE_THUMBNAIL", {{"id", id}}), "", 404,
       "input-file-or-thumbnail-not-found"},
      {"POST", good, "-X POST", 405, ""},
      {"endpoint changed", endpoint_changed, "", 404, ""},
      {"first 100 bytes", good, "-r 0-99", 206, ""},
      {"two ranges", good, "-r 0-1,5-6", 416, "Cannot serve multipart range requests"},
      {"beyond the end", good, "-r 999999999-", 416, ""},
      {"not modified", good, "-H " + quoted("If-Modified-Since: " + modified), 304, ""},
      {"modified since a day", good, "-H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT'", 412, ""},
  };
  for (const auto& c : cases) {
    const Reply r = curl(c.url, c.options);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.headers << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.name << ": " << r.body;
  }
  // Both ends of a range count, so 0-99 is 100 bytes.
  const Reply first = curl(good, "-r 0-99");
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-99/" + size);
  EXPECT_EQ(first.body.size(), 100u);
  // A range that cannot be served is answered with a star in place of the range, followed by the
  // real size.
  EXPECT_EQ(header(curl(good, "-r 999999999-"), "Content-Range"), "bytes */" + size);
  const Reply head = curl(good, "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), size);
  EXPECT_EQ(head.body, head.headers);  // curl -I writes the head as the body: nothing follows it

  // Frames the preview would write into the cache directory.
  fs::create_directories(road.home.cache / "thumbnails-video-trimmer");
  fs::create_directories(road.home.cache / "thumbnails-gif-player");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // asked for.
  std::ofstream(road.home.cache / "thumbnails-video-trimmer/thumbnail_007.jpg") << "seven";
  std::ofstream(road.home.cache / "thumbnails-video-trimmer/thumbnail_12345.jpg") << "many";
  std::ofstream(road.home.cache / "thumbnails-gif-player/frame_0007.png") << "gif seven";
  // The index is read as a number and then padded: 7, 07 and +7 all lead to thumbnail_007.jpg,
  // while 12345 is longer than the padding and is used whole. GIF frames are padded to four
  // digits, so 7 leads to frame_0007.png. Bodies must match in full here, unlike in the table
  // above.
  const struct {
    std::string name;
    std::string url;
    int status;
    std::string body;
  } frames[] = {
      {"7", proxy.url("VIDEO_TRIMMER_FRAME", {{"index", "7"}}), 200, "seven"},
      {"07", proxy.url("VIDEO_TRIMMER_FRAME", {{"index", "07"}}), 200, "seven"},
      {"+7", proxy.url("VIDEO_TRIMMER_FRAME", {{"index", "+7", "%2B7"}}), 200, "seven"},
      {"12345", proxy.url("VIDEO_TRIMMER_FRAME", {{"index", "12345"}}), 200, "many"},
      {"-1", proxy.url("VIDEO_TRIMMER_FRAME", {{"index", "-1"}}), 404, "number-parse-error=invalid digit"},
      {"no index", proxy.url("VIDEO_TRIMMER_FRAME"), 404, "query-index-required"},
      {"gif 7", proxy.url("GIF_PLAYER_FRAME", {{"index", "7"}}), 200, "gif seven"},
      {"missing", proxy.url("GIF_PLAYER_FRAME", {{"index", "8"}}), 404, "File not found"},
  };
  for (const auto& f : frames) {
    const Reply r = curl(f.url);
    EXPECT_EQ(r.status, f.status) << f.name;
    EXPECT_EQ(r.body, f.body) << f.name;
  }
}

// The installed program finds its resources beside it and nothing outside.
TEST(FsProxyE2e, TheInstalledProgramServesItsResources) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const fs::path prefix = home.tmp.path() / "prefix";
  // cmake's error output is merged in so that a failed install shows its reason in the assertion.
  const auto installed = run_command("cmake --install " + quoted(QUENLO_BUILD_DIR) + " --strip --prefix " +
                                     quoted(prefix.string()) + " 2>&1");
  ASSERT_TRUE(installed.ok()) << installed.output;
  std::ofstream(prefix / "share/quenlo/resources/hello.txt") << "hello";
  // This file really exists one level above the resources, so the refusal at the end is due to the
  // path and not to a missing file.
  std::ofstream(prefix / "share/quenlo/secret.txt") << "outside";
  test_support::ProcessOptions options = home.options();
  // Runs the installed copy instead of the binary that the options name by default.
  options.exe = (prefix / "bin/quenlo").string();
  Running program;
  program.launch(test_support::ChildProcess::start(options), home.socket);
  ASSERT_TRUE(program.client);
  test_support::Answer state;
  eventually([&] { return (state = program.call("feature_sharedstate_get_shared_state")).ok; },
             test_support::default_timeout);
  const Proxy proxy(state.value.value("fs_proxy_server_url", ""), state.value.value("fs_proxy_secret", ""));
  const Reply hello = curl(proxy.url("RESOURCE", {{"resource_path", "resources/hello.txt"}}));
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  EXPECT_EQ(header(hello, "Content-Type"), "text/plain");
  // The dots travel in the query, where curl leaves them alone; in the path of a URL it would
  // resolve them before sending.
  const Reply out = curl(proxy.url("RESOURCE", {{"resource_path", "resources/../secret.txt"}}));
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body, "resource-path-invalid");
}

}  // namespace
}  // namespace quenlo::e2e
