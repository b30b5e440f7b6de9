// The file proxy: its query, its signature, the frame and resource names it
// serves, and its file replies (ranges, conditionals, HEAD) over a real
// loopback server.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "corvane/resources/resources.hpp"
#include "features/fsproxy/serve/proxy.hpp"
#include "features/webserver/file_reply.hpp"
#include "runtime/runtime.hpp"
#include "support/ipc_client.hpp"
#include "support/raw_http.hpp"
#include "utils/loopback.hpp"
#include "support/failure.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed pieces would otherwise wait in the sanitizer's quarantine (256 MiB)
// and count as memory the server holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }
// The sanitizer's shadow and per-thread caches add a fixed amount of their own.
constexpr std::uint64_t kAllowance = 48 * 1024 * 1024;
#else
// Room the peak memory may grow by while a 1 GiB file is served. At 16 MiB it is far below the
// file and below the 512 MiB of its last range, so holding either in memory would go past it.
constexpr std::uint64_t kAllowance = 16 * 1024 * 1024;
#endif

namespace quenlo::features::fsproxy {
namespace {

namespace fs = std::filesystem;
namespace fr = webserver::file_reply;
using namespace std::chrono_literals;

// HMAC-SHA256 in hex by the openssl program, not by the code under test.
std::string sign(const std::string& secret, const std::string& message) {
  // The process id keeps test processes that run at the same time from writing over each other's
  // message; within one process the calls follow one another and can reuse the name.
  const fs::path input = fs::temp_directory_path() / ("fsproxy-msg-" + std::to_string(::getpid()));
  // The unnamed stream is closed at the end of this statement, so the message is on disk before
  // openssl opens the file.
  std::ofstream(input, std::ios::binary) << message;
  // With -r the digest comes first, then a space and the file name, which the cut at the first
  // space relies on. The secret sits between single quotes in a shell command, so it must not hold
  // one.
  const std::string command = "openssl dgst -sha256 -hmac '" + secret + "' -r " + input.string();
  std::string out;
  // If the pipe does not open, the result is an empty text rather than an error; the signature
  // test checks for 64 digits for this reason.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  fs::remove(input);
  return out.substr(0, out.find(' '));
}

// The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(FsProxyQuery, ReadsTheQueryOrSaysWhyNot) {
  // The order of the fields is free, an unknown one may even repeat, and an empty or bare field
  // counts as given. What is refused in these rows is a missing required field, a repeated known
  // one or an unknown request type.
  const struct {
    const char* target;
    const char* error;  // empty: it reads
  } cases[] = {
      {"/p?request_type=RESOURCE&xxx=ab&timestamp=1&resource_path=a%20b+c", ""},
      {"/p?timestamp=&xxx=&request_type=INPUT_FILE&id", ""},
      {"/p?request_type=INPUT_FILE&xxx=ab&timestamp=1&other=1&other=2", ""},
      {"/p?xxx=ab&timestamp=1", "missing field `request_type`"},
      {"/p?request_type=INPUT_FILE&timestamp=1", "missing field `xxx`"},
      {"/p?request_type=INPUT_FILE&xxx=ab", "missing field `timestamp`"},
      {"/p?request_type=INPUT_FILE&xxx=ab&timestamp=1&id=a&id=b", "duplicate field `id`"},
      {"/p?request_type=input_file&xxx=ab&timestamp=1",
       "unknown variant `input_file`, expected one of `INPUT_FILE`, `INPUT_FILE_THUMBNAIL`, `VIDEO_TRIMMER_FRAME`, "
       "`GIF_PLAYER_FRAME`, `RESOURCE`"},
  };
  for (const auto& c : cases) {
    const auto q = FsProxyQuery::parse(c.target);
    if (*c.error == '\0') {
      EXPECT_TRUE(q) << c.target << ": " << q.error().render();
    } else {
      // Leaves the test here, so that error() is not asked of a result that holds a value.
      ASSERT_FALSE(q) << c.target;
      EXPECT_EQ(q.error().message(), c.error) << c.target;
    }
  }
  EXPECT_EQ(test_support::failure_message(FsProxyQuery::parse("/p?request_type=RESOURCE&xxx=%zz&timestamp=1")),
            "bad hexdig in pct-encoding");

  // %20 and a bare + both decode to a space and %2B to a plus, so `a%20b+c%2B` reads as "a b c+".
  const auto decoded = FsProxyQuery::parse("/p?request_type=RESOURCE&xxx=ab&timestamp=1&resource_path=a%20b+c%2B");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->resource_path, "a b c+");
  // A name without "=" is present with an empty value, not absent. The difference reaches the
  // signature, where an empty value is still part of the message.
  const auto bare = FsProxyQuery::parse("/p?request_type=INPUT_FILE&xxx=ab&timestamp=1&id");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "");
}

TEST(FsProxyQuery, TheSignatureCoversEveryParameterGivenInAFixedOrder) {
  const std::string secret = "fs_proxy_secret_abc";
  // Built by hand, so it records the format apart from the code: timestamp, secret, request type,
  // id, index, each as name and value joined by "_".
  const std::string signed_message = "timestamp_1_secret_" + secret + "_request_type_INPUT_FILE_id_f1_index_7";
  const std::string good = sign(secret, signed_message);
  // SHA-256 gives 32 bytes, so 64 hex digits. With any other size the shortened signatures below
  // would not be the near misses they are meant to be.
  ASSERT_EQ(good.size(), 64u);
  // The index stands before the id here though it is signed after it, so a message built in the
  // order of the query would not verify. It ends in `xxx=` for each row to add its signature.
  const std::string base = "/p?index=7&id=f1&request_type=INPUT_FILE&timestamp=1&xxx=";
  const struct {
    std::string target;
    bool valid;
  } cases[] = {
      {base + good, true},
      {base + upper(good), true},
      {base + good.substr(0, 63), false},
      {base + good.substr(0, 62), false},
      {base + good + "0", false},
      {base + good.substr(0, 62) + "zz", false},
      // The index was signed: leaving it out changes the message.
      {"/p?id=f1&request_type=INPUT_FILE&timestamp=1&xxx=" + good, false},
  };
  // The case of the digits does not matter, their number and kind do: 63 is an odd count, 62 is
  // one byte short, 65 is one digit too many, and "zz" keeps the length at 64 but is not hex.
  for (const auto& c : cases) {
    const auto q = FsProxyQuery::parse(c.target);
    ASSERT_TRUE(q) << c.target;
    EXPECT_EQ(q->verify_signature(secret), c.valid) << c.target;
  }
  // An empty value is signed as an empty text: two "_" in a row.
  const std::string empty_id = sign(secret, "timestamp_1_secret_" + secret + "_request_type_INPUT_FILE_id_");
  const auto q = FsProxyQuery::parse("/p?request_type=INPUT_FILE&timestamp=1&id=&xxx=" + empty_id);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->verify_signature(secret));
}

// An index is a decimal that fits 64 bits, with leading zeros and one plus allowed.
// 18446744073709551615 is 2^64 - 1, the last that reads; one more is too large. An empty index and
// an absent one give different errors.
TEST(FsProxyQuery, FrameIndexes) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::uint64_t> value;
    const char* error;
  } cases[] = {
      {"7", 7, ""},
      {"07", 7, ""},
      {"+7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number-parse-error=too large"},
      {"", std::nullopt, "number-parse-error=empty text"},
      {"+", std::nullopt, "number-parse-error=invalid digit"},
      {"-1", std::nullopt, "number-parse-error=invalid digit"},
      {" 7", std::nullopt, "number-parse-error=invalid digit"},
      {std::nullopt, std::nullopt, "query-index-required"},
  };
  for (const auto& c : cases) {
    const auto v = parse_frame_index(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text.value_or("(none)");
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.text.value_or("(none)");
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(FileReply, RangesDatesAndTypes) {
  using K = fr::Range::Kind;
  // Both ends are inclusive, and they are compared only for Part; the zeros in the other rows are
  // fillers.
  const struct {
    std::optional<std::string_view> header;
    std::uint64_t size;
    K kind;
    std::uint64_t first;
    std::uint64_t last;
  } ranges[] = {
      {std::nullopt, 10, K::Whole, 0, 0},
      {"bytes=0-3", 10, K::Part, 0, 3},
      {"bytes=5-", 10, K::Part, 5, 9},
      {"bytes=-3", 10, K::Part, 7, 9},
      {"bytes=-30", 10, K::Part, 0, 9},
      {"bytes=2-99", 10, K::Part, 2, 9},
      {"bytes=0-1,5-6", 10, K::Multiple, 0, 0},
      {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 10, K::Whole, 0, 0},
      {"bytes=x-2", 10, K::Whole, 0, 0},
      {"items=0-2", 10, K::Whole, 0, 0},
  };
  for (const auto& c : ranges) {
    // A suffix counts from the end: -3 of 10 bytes is 7 to 9, and -30 starts at 0. An end past the
    // file is cut to its last byte. A malformed range or an unknown unit is ignored and gives
    // Whole, while a well-formed one that selects no byte, as 10- of 10 bytes, is Unsatisfiable.
    const fr::Range r = fr::parse_range(c.header, c.size);
    const std::string name(c.header.value_or("(none)"));
    EXPECT_EQ(r.kind, c.kind) << name;
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first) << name;
      EXPECT_EQ(r.last, c.last) << name;
    }
  }

  const std::time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(fr::imf_fixdate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three date forms of HTTP: the fixed one, the one with a two-digit year, where 94 must read
  // as 1994, and the asctime one, which names no zone and is taken as GMT.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(fr::parse_http_date(text), std::optional<std::time_t>(t)) << text;
  }
  // A nearly right date is no date either: UTC in place of GMT, or a day 32.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(fr::parse_http_date(text), std::nullopt) << text;
  }

  const struct {
    const char* path;
    const char* type;
  } types[] = {
      {"/a/clip.mp4", "video/mp4"},     {"/a/CLIP.MP4", "video/mp4"},   {"x.jpg", "image/jpeg"},
      {"frame_0007.png", "image/png"},  {"doc.pdf", "application/pdf"}, {"noextension", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
  };
  // The extension is matched without regard to case and only in the last part of the path: the dot
  // in `dir.d/file` belongs to the directory, so that file has no extension.
  for (const auto& c : types) EXPECT_EQ(fr::content_type_for(c.path), c.type) << c.path;
}

// A temporary tree: resources/ with a file, a directory and a link leading
// out, and a sentinel file beside resources/ whose bytes must never be served.
class Tree : public ::testing::Test {
 protected:
  Tree() {
    // The process id and the test's name give each test its own tree, so tests in parallel
    // processes do not share files.
    root_ = fs::temp_directory_path() / ("fsproxy-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier run with the same process id would make create_symlink below
    // throw, as the link would already exist.
    fs::remove_all(root_);
    // Also creates root_ and resources/ on the way. The streams below create no directories and
    // would fail without a word.
    fs::create_directories(resources() / "images/dir");
    std::ofstream(resources() / "images/logo.png", std::ios::binary) << "PNGDATA";
    std::ofstream(resources() / "notes.unknownext", std::ios::binary) << "NOTES";
    std::ofstream(root_ / "sentinel", std::ios::binary) << kSentinel;
    // The name lies inside resources/ and has no "..", so looking at its text alone would accept
    // it; only following the link shows that it leads out.
    fs::create_symlink(root_ / "sentinel", resources() / "outside");
    fs::create_directories(root_ / "trimmer");
    fs::create_directories(root_ / "gif");
  }
  // Runs after the destructor of a derived fixture, so a server over this tree has stopped before
  // its files go.
  ~Tree() override { fs::remove_all(root_); }
  fs::path resources() const { return root_ / "resources"; }

  static constexpr const char* kSentinel = "SENTINEL-BYTES";
  fs::path root_;
};

TEST_F(Tree, ResourceNamesStayInsideTheirDirectory) {
  const std::string dir = resources().string();
  // The length 3 keeps the NUL and the "b"; made from the literal alone, the string would end
  // after "a". `images/../../x` goes down once and up twice, so it ends beside resources/.
  for (const std::string& bad : {std::string("../sentinel"), std::string("/etc/passwd"), std::string("images/../../x"),
                                std::string("a\0b", 3), std::string("outside"), std::string("")}) {
    const auto r = corvane::resources::resolve_resource_path(bad, dir);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "resource-path-invalid") << bad;
  }
  // The result is compared in canonical form, so the test also holds where the temporary directory
  // is itself reached through a link.
  EXPECT_EQ(corvane::resources::resolve_resource_path("images/logo.png", dir),
            fs::canonical(resources() / "images/logo.png").string());
  // A directory resolves like a file; it is the proxy's reply that turns it down, with the 403 in
  // the served cases.
  EXPECT_EQ(corvane::resources::resolve_resource_path("images/dir", dir),
            fs::canonical(resources() / "images/dir").string());
}

// The proxy's route on a loopback server over the tree.
class Served : public Tree {
 protected:
  Served() : rt_(4) {
    // This hands out a plain pointer to a member, so the destructor has to clear it before rt_
    // goes.
    runtime::Runtime::set_current(&rt_);
    auto state = std::make_shared<FsProxyState>();
    state->secret = kSecret;
    state->video_trimmer_frames = (root_ / "trimmer").string();
    state->gif_player_frames = (root_ / "gif").string();
    state->resource_directory = resources().string();
    // Port 0 lets the system choose a free port, so tests running at once do not collide.
    auto socket = utils::loopback::listen(0);
    // EXPECT, because an ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(socket);
    // Read before the socket is moved into the server below.
    port_ = *utils::loopback::local_port(*socket);
    server_ = service::http_server::Server::create(std::move(*socket), router(state, kEndpoint));
    // use_future turns the end of the serving coroutine into a future, which the destructor waits
    // on.
    served_ = boost::asio::co_spawn(rt_.io(), server_->serve(), boost::asio::use_future);
  }
  ~Served() override {
    // The order matters: the server is told to stop, the wait lets serve() finish while the
    // runtime still runs it, and only then is the runtime shut down. With the runtime gone first,
    // the wait might never end.
    server_->stop();
    served_.wait();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  // The signed target for a request type and one parameter: `value` is
  // signed, `encoded` (by default the value) is sent.
  std::string target(const std::string& type, const std::string& name = "", const std::string& value = "",
                     std::string encoded = "") const {
    // The two differ only where the value needs escaping: the three bytes a, NUL, b are signed as
    // they are and sent as `a%00b`.
    if (encoded.empty()) encoded = value;
    // The timestamp is signed as text, so the letter t will do.
    std::string message = "timestamp_t_secret_" + std::string(kSecret) + "_request_type_" + type;
    std::string query = "?request_type=" + type + "&timestamp=t";
    // Without a name the request is correctly signed but lacks its path or index, which is how the
    // "no path" and "no index" cases get past the signature check.
    if (!name.empty()) {
      message += "_" + name + "_" + value;
      query += "&" + name + "=" + encoded;
    }
    return "/" + std::string(kEndpoint) + query + "&xxx=" + sign(kSecret, message);
  }
  // Each line in `headers` must bring its own CRLF, since the blank line that ends the head
  // follows directly.
  test_support::RawResponse get(const std::string& path, const std::string& headers = "", const char* method = "GET") {
    const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    // A HEAD reply states a Content-Length but sends no body, so the exchange has to know the
    // method to tell where the reply ends.
    return test_support::raw_exchange(port_, request, std::string_view(method) == "HEAD");
  }

  static constexpr const char* kSecret = "fs_proxy_secret_test";
  static constexpr const char* kEndpoint = "internal/fs_proxy_endpoint_abcdefghij";
  // Declared before the server and the future, so it is destroyed after both.
  runtime::Runtime rt_;
  std::shared_ptr<service::http_server::Server> server_;
  std::future<Result<void>> served_;
  uint16_t port_ = 0;
};

TEST_F(Served, ResourcesAndFramesByName) {
  // Trimmer frames are padded to three digits and GIF frames to four, so index 7 is
  // `thumbnail_007.jpg` in one and `frame_0007.png` in the other. 12345 is wider than the padding
  // and keeps all its digits.
  std::ofstream(root_ / "trimmer/thumbnail_007.jpg", std::ios::binary) << "T7";
  std::ofstream(root_ / "trimmer/thumbnail_12345.jpg", std::ios::binary) << "T12345";
  std::ofstream(root_ / "gif/frame_0007.png", std::ios::binary) << "G7";
  // An empty body or type means that it is not compared.
  const struct {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"plain resource", target("RESOURCE", "resource_path", "images/logo.png"), 200, "PNGDATA", "image/png"},
      {"unknown extension", target("RESOURCE", "resource_path", "notes.unknownext"), 200, "NOTES",
       "application/octet-stream"},
      {"directory", target("RESOURCE", "resource_path", "images/dir"), 403, "Directory access is not supported", ""},
      {"parent", target("RESOURCE", "resource_path", "../sentinel"), 404, "resource-path-invalid", ""},
      {"absolute", target("RESOURCE", "resource_path", "/etc/passwd"), 404, "resource-path-invalid", ""},
      {"link out", target("RESOURCE", "resource_path", "outside"), 404, "resource-path-invalid", ""},
      {"nul", target("RESOURCE", "resource_path", std::string("a\0b", 3), "a%00b"), 404, "resource-path-invalid", ""},
      {"no path", target("RESOURCE"), 404, "query-resource-path-required", ""},
      {"frame 7", target("VIDEO_TRIMMER_FRAME", "index", "7"), 200, "T7", "image/jpeg"},
      {"frame 07", target("VIDEO_TRIMMER_FRAME", "index", "07"), 200, "T7", "image/jpeg"},
      {"frame 12345", target("VIDEO_TRIMMER_FRAME", "index", "12345"), 200, "T12345", "image/jpeg"},
      {"frame -1", target("VIDEO_TRIMMER_FRAME", "index", "-1"), 404, "number-parse-error=invalid digit", ""},
      {"frame missing", target("VIDEO_TRIMMER_FRAME", "index", "8"), 404, "File not found", ""},
      {"no index", target("VIDEO_TRIMMER_FRAME"), 404, "query-index-required", ""},
      {"gif 7", target("GIF_PLAYER_FRAME", "index", "7"), 200, "G7", "image/png"},
      {"unsigned", "/" + std::string(kEndpoint) + "?request_type=RESOURCE&timestamp=t&resource_path=images/logo.png"
                   "&xxx=00",
       403, "Invalid signature", ""},
      {"bad type", "/" + std::string(kEndpoint) + "?request_type=input_file&timestamp=t&xxx=00", 400, "", ""},
      {"other path", "/internal/fs_proxy_endpoint_abcdefghiJ?request_type=RESOURCE", 404, "", ""},
  };
  for (const auto& c : cases) {
    // A query that does not parse gives 400, a wrong signature 403, and a name or index that leads
    // to no file 404. The "other path" row differs from the endpoint only in the case of its last
    // letter.
    const auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    }
    // Checked on every row, whatever its status, so that an error reply cannot carry the bytes
    // either.
    EXPECT_EQ(r.body.find(kSentinel), std::string::npos) << c.name;
  }
  // Row 16, counted from 0, is "bad type"; a row added above it shifts this number. Only the start
  // is compared, as the list of known types follows.
  EXPECT_TRUE(get(cases[16].path).body.starts_with("http-query-error=unknown variant `input_file`"));
  // "+7" is signed as received, and a bare "+" would decode to a space.
  const auto plus = get(target("VIDEO_TRIMMER_FRAME", "index", "+7", "%2B7"));
  EXPECT_EQ(plus.status, 200);
  EXPECT_EQ(plus.body, "T7");
  // The target is correctly signed and names a real file, so the method alone causes the 405.
  EXPECT_EQ(get(target("RESOURCE", "resource_path", "images/logo.png"), "", "POST").status, 405);
}

TEST_F(Served, RangesConditionalsAndHead) {
  std::string bytes;
  // The repeating alphabet makes an offset visible: a slice taken from the wrong place differs
  // unless it is off by a multiple of 26.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(resources() / "big.bin", std::ios::binary) << bytes;
  // Opening the stream is enough to create the empty file.
  std::ofstream(resources() / "empty.txt", std::ios::binary);
  // One signed target does for all requests on this file, since ranges and conditions travel in
  // headers, which are not signed.
  const std::string big = target("RESOURCE", "resource_path", "big.bin");
  const std::string size = std::to_string(bytes.size());

  const auto whole = get(big);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  // Taken from the server's own reply, so the conditional requests below use the very second it
  // compares with.
  const std::string modified = whole.header("Last-Modified").value_or("");
  ASSERT_FALSE(modified.empty());

  const auto first = get(big, "Range: bytes=0-99\r\n");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/" + size);
  EXPECT_EQ(first.body, bytes.substr(0, 100));
  // The last 70000 bytes start at 200000 - 70000 = 130000.
  const auto tail = get(big, "Range: bytes=-70000\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 70000));
  const auto several = get(big, "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(several.status, 416);
  EXPECT_EQ(several.body, "Cannot serve multipart range requests");
  const auto beyond = get(big, "Range: bytes=999999999-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);
  EXPECT_EQ(beyond.body, "");
  // An empty file has no first byte, so even a range from 0 cannot be met.
  const auto empty = get(target("RESOURCE", "resource_path", "empty.txt"), "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
  EXPECT_EQ(get(big, "Range: items=0-1\r\n").status, 200);

  const auto head = get(big, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), size);
  EXPECT_EQ(head.header("Last-Modified"), modified);
  // An equal date counts as not modified.
  EXPECT_EQ(get(big, "If-Modified-Since: " + modified + "\r\n").status, 304);
  // One day, 86400 seconds, before the file's own time. Seen from there the file has changed, so
  // If-Unmodified-Since fails with 412 and If-Modified-Since gets the whole file.
  const std::time_t earlier = *fr::parse_http_date(modified) - 86400;
  EXPECT_EQ(get(big, "If-Unmodified-Since: " + fr::imf_fixdate(earlier) + "\r\n").status, 412);
  EXPECT_EQ(get(big, "If-Modified-Since: " + fr::imf_fixdate(earlier) + "\r\n").status, 200);
  // A date that does not read is treated as if the header were not there.
  EXPECT_EQ(get(big, "If-Modified-Since: not a date\r\n").status, 200);

  // Several requests on one connection: each body ends where its length says.
  test_support::RawConnection c(port_);
  // A body one byte too long or too short would move the start of the next reply, so a wrong
  // length shows in the second or third round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET " + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=10-19\r\n\r\n"));
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, bytes.substr(10, 10));
  }
}

// The peak resident memory of this process since the last reset, in bytes.
std::uint64_t peak_resident() {
  // VmHWM is Linux's high-water mark of resident memory. It is given in KiB and does not fall on
  // its own when memory is freed.
  return static_cast<std::uint64_t>(test_support::process_status_kib(::getpid(), "VmHWM")) * 1024;
}
// Writing 5 makes Linux lower the mark to the present resident size. Without it, a higher peak
// from an earlier test would hide any growth.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends the request and reads the response's body without keeping it: how
// many body bytes came.
std::uint64_t drain(uint16_t port, const std::string& request) {
  test_support::RawConnection c(port);
  // A failed exchange counts as no bytes, which no caller here expects.
  if (!c.send(request) || !c.read_until("\r\n\r\n")) return 0;
  // The 4 takes in the blank line, so the head's size is exactly where the body begins.
  const std::string head = c.pending().substr(0, c.pending().find("\r\n\r\n") + 4);
  // Header names may come in any case. Lowering keeps positions, so `at` also fits the original
  // head, and 16 is the length of "content-length: ". The reply must carry that header.
  const auto at = test_support::RawResponse::lower(head).find("content-length: ");
  const std::uint64_t length = std::stoull(head.substr(at + 16));
  // The first discard covers what came in with the head, so the head is taken off: 1000 bytes
  // pending with a head of 200 are 800 of the body.
  std::uint64_t got = c.discard() - head.size();
  while (got < length) {
    const std::uint64_t n = c.discard();
    // Nothing more came, so the short count is returned instead of looping without end.
    if (n == 0) break;
    got += n;
  }
  return got;
}

TEST_F(Served, AHugeFileIsStreamedNotHeld) {
  const fs::path sparse = resources() / "sparse.bin";
  constexpr std::uint64_t kSize = 1ull << 30;
  { std::ofstream(sparse, std::ios::binary); }
  // Growing the file writes no data, so where sparse files are supported the gigabyte takes almost
  // no disk space.
  fs::resize_file(sparse, kSize);
  const std::string path = target("RESOURCE", "resource_path", "sparse.bin");
  // Reset first, then measure, then send: the starting value must not hold the peak of earlier
  // tests.
  reset_peak_resident();
  const std::uint64_t before = peak_resident();
  EXPECT_EQ(drain(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kSize);
  EXPECT_EQ(drain(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=-1000\r\n\r\n"), 1000u);
  // 536870912 is 2^29, half of the 2^30 bytes, so the open range returns the other half.
  EXPECT_EQ(drain(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=536870912-\r\n\r\n"),
            kSize / 2);
  // The server runs in this process and drain keeps nothing, so a body held by the server would
  // show in this figure.
  EXPECT_LT(peak_resident(), before + kAllowance);
}

}  // namespace
}  // namespace quenlo::features::fsproxy
