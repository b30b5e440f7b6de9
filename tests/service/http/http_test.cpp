/*
 * Drives the HTTP client against servers started on the local machine and checks the body it
 * returns or the exact chain of messages it fails with. An nginx site built in a temporary
 * directory covers redirects, statuses, compression and TLS, while scripted servers send fixed
 * bytes for broken, endless or oversized answers and record the requests they receive. Text and
 * full-response calls go through the fixture's runtime; the streamed GET is called directly with a
 * sink. In a text failure the outer message names the stage reached: `get` before a usable
 * response, `response-error` for a bad status, `bytes` while reading the body.
 */
#include "service/http/http.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "service/http/support/servers.hpp"

namespace quenlo::service::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Nginx;
using test_support::ScriptedServer;
using test_support::TempDir;

// Replaces only the first placeholder, whose five characters are the 5 in the call. Text without
// one comes back unchanged, so causes that mention no URL can pass through as well.
std::string replace_url(std::string text, const std::string& url) {
  if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
  return text;
}

// The site both the plain and the TLS server serve.
constexpr const char* kPage = "A page long enough to be worth compressing, compressing, compressing.\n";

std::string site_locations() {
  // This is a raw string, so the `\n` in the return bodies reaches nginx as two characters and
  // nginx turns it into a newline. `$http_host` keeps the port the client used, which the absolute
  // redirect needs. `gzip_static always` sends the .gz file whether or not the client asked for
  // compression, which the undecoded streaming case relies on.
  std::string s = R"(
    location = /moved { return 302 /files/target.txt; }
    location = /moved-absolute { return 301 $scheme://$http_host/files/target.txt; }
    location = /created { return 201 "created\n"; }
    location = /empty { return 204; }
    location = /server-error { return 500 "broken\n"; }
    location = /loop { return 302 /loop; }
    location = /to-plain { return 302 http://127.0.0.1:1/files/target.txt; }
    location /gz/ { gzip_static always; }
    location = /chain/12 { return 200 "end of chain\n"; }
)";
  // /chain/k redirects to /chain/k+1: from /chain/2 ten redirects, from /chain/1 eleven.
  for (int k = 1; k <= 11; ++k)
    s += "    location = /chain/" + std::to_string(k) + " { return 302 /chain/" + std::to_string(k + 1) + "; }\n";
  return s;
}

// Far larger decoded than sent: 200,000 bytes of one repeated line.
std::string big_page() {
  // The line is 40 bytes long, so the loop stops after 5,000 of them at exactly 200,000 bytes.
  std::string page;
  while (page.size() < 200000) page += "0123456789 compresses to almost nothing\n";
  return page;
}

void make_site(const fs::path& root) {
  fs::create_directories(root / "files");
  fs::create_directories(root / "gz");
  test_support::write_file(root / "files" / "target.txt", "target\n");
  test_support::write_file(root / "gz" / "page.txt", kPage);
  test_support::write_file(root / "gz" / "big.txt", big_page());
  for (const char* name : {"page.txt", "big.txt"}) {
    // `-k` keeps the original next to the new .gz file. nginx serves the .gz, and the streaming
    // test reads that same file to know which bytes to expect.
    auto zipped = test_support::run_program("gzip", {"-k", "-9", (root / "gz" / name).string()});
    // Throwing ends the test with a failure from inside this helper; a fatal assertion would only
    // return from the helper and let the caller start a server on an incomplete site.
    if (!zipped) throw std::runtime_error(zipped.error().render());
  }
}

class HttpTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so `global_init` runs repeatedly in one process and
  // has to succeed every time. The check is an EXPECT because gtest's fatal assertions cannot be
  // used in a constructor.
  HttpTest() : rt_(2) {
    auto init = global_init();
    EXPECT_TRUE(init.has_value());
  }

  Result<std::string> get(const std::string& url, Options options = {}) {
    return runtime::test::block_on(rt_.rt(), get_text(url, std::move(options)));
  }
  Result<Response> send_request(Request request, Options options = {}) {
    return runtime::test::block_on(rt_.rt(), send(std::move(request), std::move(options)));
  }

  // Builds the site's files first and then starts nginx on them; without `tls` the certificate
  // paths stay empty and the site is served in plain HTTP. The caller owns the server and must
  // hold the pointer for as long as it sends requests.
  std::unique_ptr<Nginx> start_site(const fs::path& root, const test_support::TestTls* tls = nullptr) {
    make_site(root);
    test_support::NginxConfig config{.root = root, .server = site_locations(), .tls_cert = {}, .tls_key = {}};
    if (tls) {
      config.tls_cert = tls->server_cert;
      config.tls_key = tls->server_key;
    }
    auto started = Nginx::start(config);
    if (!started) throw std::runtime_error(started.error().render());
    return std::move(*started);
  }

  runtime::test::CurrentRuntime rt_;
  TempDir dir_;
};

// ---- Plain GET against nginx --------------------------------------------

struct GetCase {
  std::string name;
  std::string path;
  std::optional<std::string> body;  // success with this body
  std::vector<std::string> chain;   // otherwise the whole chain; "{url}" is the URL
};
// gtest finds this overload by argument type and prints the case name in its messages; without it
// a failing parameter would be shown as raw bytes.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetTextTest : public HttpTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetTextTest, AnswersOrFailsWithItsChain) {
  const GetCase& c = GetParam();
  auto site = start_site(dir_.path() / "site");
  const std::string url = site->url(c.path);
  auto got = get(url);
  if (c.body) {
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(*got, *c.body);
    return;
  }
  ASSERT_FALSE(got.has_value());
  std::vector<std::string> expected;
  // The expected messages can only be completed here, because the URL is not known until the
  // server has started.
  for (const auto& m : c.chain) expected.push_back(replace_url(m, url));
  // Compares the whole chain, outermost message first, so an extra or missing layer of context
  // fails the test as well as a wrong text.
  EXPECT_EQ(got.error().chain(), expected);
}

// Redirects are followed up to ten: `/chain/2` reaches `/chain/12` with the tenth, while
// `/chain/1` needs an eleventh and fails. 201 and 204 count as successes, the latter with an empty
// body. A 404 or 500 fails even though the exchange itself completed.
INSTANTIATE_TEST_SUITE_P(
    Nginx, GetTextTest,
    ::testing::Values(
        GetCase{"file", "/files/target.txt", "target\n", {}}, GetCase{"redirect", "/moved", "target\n", {}},
        GetCase{"absolute_redirect", "/moved-absolute", "target\n", {}},
        GetCase{"ten_redirects", "/chain/2", "end of chain\n", {}},
        GetCase{"eleven_redirects", "/chain/1", std::nullopt,
                {"simple-get-bytes get url={url}", "http-too-many-redirects max=10"}},
        GetCase{"redirect_loop", "/loop", std::nullopt,
                {"simple-get-bytes get url={url}", "http-too-many-redirects max=10"}},
        GetCase{"created_201", "/created", "created\n", {}}, GetCase{"no_content_204", "/empty", "", {}},
        GetCase{"gzip_decoded", "/gz/page.txt", kPage, {}},
        GetCase{"not_found_404", "/nothing-here", std::nullopt,
                {"simple-get-bytes response-error url={url}", "http-status-error status=404"}},
        GetCase{"server_error_500", "/server-error", std::nullopt,
                {"simple-get-bytes response-error url={url}", "http-status-error status=500"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpTest, RefusedConnectionFailsAsASendFailure) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/x";
  auto got = get(url);
  ASSERT_FALSE(got.has_value());
  const auto chain = got.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "simple-get-bytes get url=" + url);
  // The cause starts with libcurl's own error text; only that beginning is compared, and the full
  // message is printed on a mismatch.
  EXPECT_TRUE(chain[1].starts_with("Couldn't connect to server")) << chain[1];
}

// ---- Streamed GET ----------------------------------------------------------

// Records what a streamed GET hands on; refuses at the head or at the first
// chunk when told to.
class RecordingSink final : public BodySink {
 public:
  enum class Refuse { never, head, chunk };
  explicit RecordingSink(Refuse refuse = Refuse::never) : refuse_(refuse) {}

  Result<void> head(long status, std::optional<std::uint64_t> length) override {
    // The status is recorded before the refusal is considered, so `heads` tells whether a head
    // arrived even when the sink turns it down.
    heads.push_back(status);
    this->length = length;
    if (refuse_ == Refuse::head) return fail("sink-refused head");
    return {};
  }
  Result<void> chunk(std::string_view bytes) override {
    // Makes the order part of the test: a chunk delivered before its head becomes a sink error,
    // which the streaming tests check for.
    if (heads.empty()) return fail("chunk before head");
    // Refuses before appending, so a refused chunk leaves `body` empty.
    if (refuse_ == Refuse::chunk) return fail("sink-refused chunk");
    body.append(bytes);
    return {};
  }

  std::vector<long> heads;
  std::optional<std::uint64_t> length;
  std::string body;

 private:
  Refuse refuse_;
};

struct StreamCase {
  std::string name;
  std::string path;
  long status;
  // Takes the site root because the expected bytes may be a file, the .gz, that exists only once
  // the site is built. A null function leaves both body and length unchecked.
  std::function<std::string(const fs::path& root)> body;  // what the sink receives, whole
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public HttpTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, HandsOnTheFinalResponseAsSent) {
  const StreamCase& c = GetParam();
  const fs::path root = dir_.path() / "site";
  auto site = start_site(root);
  RecordingSink sink;
  auto got = get_stream_blocking(site->url(c.path), sink, Options{});
  ASSERT_TRUE(got.has_value()) << got.error().render();
  // A 404 is an ordinary result for a streamed GET: the status is handed to the caller, where the
  // text GET would turn it into a failure.
  EXPECT_EQ(got->status, c.status);
  EXPECT_FALSE(got->sink_error.has_value());
  EXPECT_FALSE(got->body_error.has_value());
  // Exactly one head is expected, so the 302 in front of a followed redirect must not reach the
  // sink.
  EXPECT_EQ(sink.heads, std::vector<long>{c.status});
  if (c.body) {
    const std::string expected = c.body(root);
    EXPECT_EQ(sink.body, expected);
    // The length is optional, so this also requires that one was announced. For the gzip case it
    // is the compressed size, matching the undecoded bytes in `body`.
    EXPECT_EQ(sink.length, expected.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nginx, StreamTest,
    ::testing::Values(
        StreamCase{"file", "/files/target.txt", 200, [](const fs::path&) { return std::string("target\n"); }},
        StreamCase{"redirect_body_not_handed_on", "/moved", 200, [](const fs::path&) { return std::string("target\n"); }},
        StreamCase{"gzip_not_decoded", "/gz/page.txt", 200,
                   [](const fs::path& root) { return test_support::read_file(root / "gz" / "page.txt.gz"); }},
        StreamCase{"no_content_204", "/empty", 204, nullptr},
        StreamCase{"not_found_404", "/nothing-here", 404, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpTest, StreamStopsWhereTheSinkRefuses) {
  auto site = start_site(dir_.path() / "site");
  for (auto refuse : {RecordingSink::Refuse::head, RecordingSink::Refuse::chunk}) {
    RecordingSink sink(refuse);
    auto got = get_stream_blocking(site->url("/files/target.txt"), sink, Options{});
    // A refusal by the sink is not a failed call: the result has a value and carries the sink's
    // own message in `sink_error`.
    ASSERT_TRUE(got.has_value()) << got.error().render();
    ASSERT_TRUE(got->sink_error.has_value());
    EXPECT_EQ(got->sink_error->message(),
              refuse == RecordingSink::Refuse::head ? "sink-refused head" : "sink-refused chunk");
    EXPECT_EQ(sink.body, "");
  }
}

TEST_F(HttpTest, StreamFailsLikeSendWithoutAFinalResponse) {
  auto site = start_site(dir_.path() / "site");
  RecordingSink sink;
  auto got = get_stream_blocking(site->url("/loop"), sink, Options{});
  ASSERT_FALSE(got.has_value());
  // The redirect failure is the outermost message here, with no `simple-get-bytes` context around
  // it as the text GET has.
  EXPECT_EQ(got.error().message(), "http-too-many-redirects max=10");
  EXPECT_TRUE(sink.heads.empty());
}

// ---- The largest body a caller accepts ------------------------------------

TEST_F(HttpTest, BodyUpToTheLimitIsKept) {
  struct Case {
    const char* name;
    std::string response;
    std::string body;
  };
  // The limit is inclusive, so ten bytes pass a limit of 10. The chunked answer announces no
  // length, so its size is known only by adding up what arrives, 5 and 5. The 304 announces 5000
  // and must still pass, since no body follows.
  const Case cases[] = {
      {"announced_length_at_the_limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", "0123456789"},
      {"chunked_body_at_the_limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", "0123456789"},
      // A 304's length is the stored copy's, not a body.
      {"not_modified_with_a_large_length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5000\r\n\r\n", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.response);
    Options options;
    options.max_body_bytes = 10;
    auto got = get(server.url("/answer"), options);
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(*got, c.body);
  }
}

TEST_F(HttpTest, DecodedBytesCountAgainstTheLimit) {
  auto site = start_site(dir_.path() / "site");
  const std::string url = site->url("/gz/big.txt");
  const std::string page = big_page();
  Options options;
  // At 199,999 the limit is one byte below the decoded page but far above the .gz file that is
  // sent. A check of the announced length alone would let it through, so the refusal has to come
  // from counting decoded bytes, and its message carries no `length=` part.
  options.max_body_bytes = page.size() - 1;  // far more than the compressed size
  auto refused = get(url, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"simple-get-bytes bytes url=" + url,
                                                                "http-body-too-large limit=" +
                                                                    std::to_string(page.size() - 1)}));
  options.max_body_bytes = page.size();
  auto kept = get(url, options);
  ASSERT_TRUE(kept.has_value()) << kept.error().render();
  // Compared through EXPECT_TRUE so that a mismatch does not print two strings of 200,000 bytes.
  EXPECT_TRUE(*kept == page);
}

TEST_F(HttpTest, StreamedBodyAboveTheLimitIsRefused) {
  auto site = start_site(dir_.path() / "site");
  // Announced: refused before the sink sees the head.
  {
    RecordingSink sink;
    Options options;
    // "target\n" is 7 bytes, one over the limit, and nginx announces that length in the head.
    options.max_body_bytes = 6;
    auto got = get_stream_blocking(site->url("/files/target.txt"), sink, options);
    ASSERT_TRUE(got.has_value()) << got.error().render();
    ASSERT_TRUE(got->body_error.has_value());
    EXPECT_EQ(got->body_error->message(), "http-body-too-large limit=6 length=7");
    EXPECT_FALSE(got->sink_error.has_value());
    EXPECT_TRUE(sink.heads.empty());
  }
  // Endless: what fits is handed on, then the transfer ends.
  {
    // The answer has no Content-Length, so its body would end only when the connection closes, and
    // the server holds it open. After the 1,048,576 bytes nothing more comes, which leaves the
    // size limit to end the transfer early.
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), true);
    RecordingSink sink;
    Options options;
    options.max_body_bytes = 1000;
    auto got = get_stream_blocking(server.url("/endless"), sink, options);
    ASSERT_TRUE(got.has_value()) << got.error().render();
    ASSERT_TRUE(got->body_error.has_value());
    EXPECT_EQ(got->body_error->message(), "http-body-too-large limit=1000");
    // The head is accepted here because no length was announced to judge it by; the limit takes
    // effect only once the body is arriving.
    EXPECT_EQ(sink.heads, std::vector<long>{200});
    // Only the upper bound is checked, so the test does not depend on how the bytes were split
    // into chunks.
    EXPECT_LE(sink.body.size(), 1000u);
  }
}

// ---- Which URLs a request may reach -------------------------------------

struct UrlCase {
  std::string name;
  std::string url;
  std::string cause;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlPolicyTest : public HttpTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UrlPolicyTest, IsRefusedBeforeAnyConnection) {
  const UrlCase& c = GetParam();
  auto got = get(c.url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"simple-get-bytes get url=" + c.url, c.cause}));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, UrlPolicyTest,
    ::testing::Values(UrlCase{"plain_http_to_a_remote_host", "http://example.com/x", "http-plain-refused host=example.com"},
                      UrlCase{"plain_http_to_a_private_address", "http://10.0.0.1/x", "http-plain-refused host=10.0.0.1"},
                      UrlCase{"ftp", "ftp://127.0.0.1/x", "http-scheme-refused scheme=ftp"},
                      UrlCase{"file", "file:///etc/passwd", "http-scheme-refused scheme=file"},
                      UrlCase{"no_scheme", "example.com/x", "http-url-invalid Bad scheme"}),
    [](const auto& info) { return info.param.name; });

// ---- TLS ----------------------------------------------------------------

class HttpsTest : public HttpTest {
 protected:
  // The certificates must exist before the site starts, as nginx is given their paths. This is
  // done in SetUp because a fatal assertion is allowed here but not in a constructor.
  void SetUp() override {
    auto made = test_support::make_test_tls(dir_.path());
    ASSERT_TRUE(made.has_value()) << made.error().render();
    tls_ = *made;
    site_ = start_site(dir_.path() / "site", &tls_);
  }
  Options trusting_test_ca() const {
    Options o;
    o.ca_file = tls_.ca_cert.string();
    return o;
  }
  test_support::TestTls tls_;
  // Members of a derived class are destroyed before those of its base, so the server goes away
  // before `dir_`, which holds its files and certificates.
  std::unique_ptr<Nginx> site_;
};

TEST_F(HttpsTest, TrustsTheGivenCertificateAuthority) {
  // `/moved` answers with a relative redirect, so the second request stays on HTTPS and needs the
  // same certificate authority as the first.
  auto got = get(site_->url("/moved"), trusting_test_ca());
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(*got, "target\n");
}

TEST_F(HttpsTest, RefusesACertificateTheSystemRootsDoNotVouchFor) {
  const std::string url = site_->url("/files/target.txt");
  // No `ca_file` is given, so the authority made for this test is unknown to the client.
  auto got = get(url);
  ASSERT_FALSE(got.has_value());
  const auto chain = got.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "simple-get-bytes get url=" + url);
  // Looks only for the word "certificate", since the full wording depends on the TLS library in
  // use.
  EXPECT_NE(chain[1].find("certificate"), std::string::npos) << chain[1];
}

TEST_F(HttpsTest, NeverFollowsARedirectToPlainHttp) {
  const std::string url = site_->url("/to-plain");
  auto got = get(url, trusting_test_ca());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(),
            (std::vector<std::string>{"simple-get-bytes get url=" + url, "http-plain-refused host=127.0.0.1"}));
}

// ---- Scripted servers: limits, broken bodies, what is sent ---------------

struct ScriptedCase {
  std::string name;
  std::string response;  // empty: the server never answers
  // Decides how a short answer ends: a held connection leaves the client waiting until a limit
  // ends the transfer, while a closed one shows at once that the body is incomplete.
  bool hold_open = false;
  Limits limits;
  std::string outer;         // "{url}" is the URL
  std::string cause_prefix;  // how the cause begins
  // Last and with a default, so cases that do not concern the size limit can leave it out of their
  // initialiser.
  std::uint64_t max_body = kDefaultMaxBodyBytes;
};
void PrintTo(const ScriptedCase& c, std::ostream* os) { *os << c.name; }

class ScriptedTest : public HttpTest, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedTest, FailsWithItsChain) {
  const ScriptedCase& c = GetParam();
  ScriptedServer server(c.response, c.hold_open);
  const std::string url = server.url("/file");
  Options options;
  options.limits = c.limits;
  options.max_body_bytes = c.max_body;
  auto got = get(url, options);
  ASSERT_FALSE(got.has_value());
  const auto chain = got.error().chain();
  ASSERT_EQ(chain.size(), 2u) << got.error().render();
  EXPECT_EQ(chain[0], replace_url(c.outer, url));
  EXPECT_TRUE(chain[1].starts_with(c.cause_prefix)) << chain[1];
}

// The stall limit of 1 s is far below the total of 60 s, so a silent server is cut off by the
// stall limit. Both limits report the same timeout text, so these values are what decides which
// one a case exercises.
constexpr Limits kStall{.connect = 10s, .stall = 1s, .total = 60s};
// The reverse: the total of 1.5 s runs out long before the 30 s stall limit could.
constexpr Limits kTotal{.connect = 10s, .stall = 30s, .total = 1500ms};

// The outer message follows the stage reached. A body of 5 bytes out of 100 fails under `bytes`,
// but the same body after a 404 reports the status, which is judged first. An announced 11 against
// a limit of 10 is refused with `length=11`, while two chunks of 6 pass the limit only as they are
// counted and give no length. An answer without a status line counts as HTTP/0.9, which libcurl
// refuses as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Broken, ScriptedTest,
    ::testing::Values(
        ScriptedCase{"silent_server_stall_limit", "", true, kStall, "simple-get-bytes get url={url}",
                     "Timeout was reached"},
        ScriptedCase{"silent_server_total_limit", "", true, kTotal, "simple-get-bytes get url={url}",
                     "Timeout was reached"},
        ScriptedCase{"body_stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true, kStall,
                     "simple-get-bytes bytes url={url}", "Timeout was reached"},
        ScriptedCase{"body_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false, Limits{},
                     "simple-get-bytes bytes url={url}", "Transferred a partial file"},
        ScriptedCase{"bad_gzip_body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!",
                     false, Limits{}, "simple-get-bytes bytes url={url}", "Unrecognized or bad HTTP Content"},
        ScriptedCase{"error_status_before_its_broken_body",
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort", false, Limits{},
                     "simple-get-bytes response-error url={url}", "http-status-error status=404"},
        ScriptedCase{"no_http_answer", "garbage\r\n\r\n", false, Limits{}, "simple-get-bytes get url={url}",
                     "Unsupported protocol"},
        ScriptedCase{"announced_length_over_the_limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a",
                     false, Limits{}, "simple-get-bytes bytes url={url}", "http-body-too-large limit=10 length=11", 10},
        // Held open: only the limit can end it before the time limit.
        ScriptedCase{"endless_body_stopped_at_the_limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), true,
                     Limits{}, "simple-get-bytes bytes url={url}", "http-body-too-large limit=1000", 1000},
        ScriptedCase{"chunked_body_over_the_limit",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
                     false, Limits{}, "simple-get-bytes bytes url={url}", "http-body-too-large limit=10", 10}),
    [](const auto& info) { return info.param.name; });

// Matches without regard to case, as header names require. The line break in front and the colon
// behind tie the match to a whole name, so "Encoding" is not found inside "Accept-Encoding".
bool has_header(const std::string& request, std::string_view name) {
  std::string lower = request;
  // The cast to unsigned char is needed because `tolower` is undefined for negative values, which
  // a plain char can hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string needle = "\r\n" + std::string(name) + ":";
  for (auto& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

TEST_F(HttpTest, PlainGetAddsNoHeaderOfItsOwn) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto got = get(server.url("/plain"));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(*got, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /plain HTTP/1.1\r\n")) << requests[0];
  // The client asks for compression by itself, which goes with the decoding of gzip bodies in the
  // text GET.
  EXPECT_TRUE(has_header(requests[0], "Accept-Encoding")) << requests[0];
  EXPECT_FALSE(has_header(requests[0], "If-None-Match")) << requests[0];
  EXPECT_FALSE(has_header(requests[0], "User-Agent")) << requests[0];
}

TEST_F(HttpTest, PostCarriesItsHeadersAndBody) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Request request;
  request.url = server.url("/batch");
  request.headers.push_back({"Content-Type", "application/json"});
  // No method is set anywhere in this request: having a body is what makes it a POST.
  request.body = R"({"a":1})";
  auto sent = send_request(std::move(request));
  ASSERT_TRUE(sent.has_value()) << sent.error().render();
  EXPECT_EQ(sent->status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /batch HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << requests[0];
  // The blank line directly before the body and the end directly after it show that the body was
  // sent once, with no chunk framing around it.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"a\":1}")) << requests[0];
}

TEST_F(HttpTest, RedirectedPostKeepsItsBodyOnlyFor307And308) {
  struct Case {
    int status;
    std::string request_line;
    bool body_kept;
  };
  for (const Case& c : {Case{301, "GET /next HTTP/1.1", false}, Case{302, "GET /next HTTP/1.1", false},
                        Case{303, "GET /next HTTP/1.1", false}, Case{307, "POST /next HTTP/1.1", true},
                        Case{308, "POST /next HTTP/1.1", true}}) {
    SCOPED_TRACE(c.status);
    // The target has to be started first, because its URL goes into the Location header of the
    // server that redirects.
    ScriptedServer target("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ScriptedServer first("HTTP/1.1 " + std::to_string(c.status) + " Moved\r\nLocation: " + target.url("/next") +
                         "\r\nContent-Length: 0\r\n\r\n");
    Request request;
    request.url = first.url("/batch");
    request.body = "payload";
    auto sent = send_request(std::move(request));
    ASSERT_TRUE(sent.has_value()) << sent.error().render();
    EXPECT_EQ(sent->status, 200);
    const auto requests = target.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(c.request_line + "\r\n")) << requests[0];
    // One comparison covers both outcomes: for 307 and 308 the payload must close the request, and
    // for the other three it must be absent from the end.
    EXPECT_EQ(requests[0].ends_with("\r\n\r\npayload"), c.body_kept) << requests[0];
  }
}

TEST_F(HttpTest, EtagIsKeptExactlyAsReceived) {
  for (const std::string etag : {R"(W/"weak tag")", R"("strong")", "unquoted"}) {
    // Two spaces follow the colon: those must be stripped, while the space inside the quotes, the
    // quotes themselves and the `W/` mark must stay.
    ScriptedServer server("HTTP/1.1 200 OK\r\nETag:  " + etag + "\r\nContent-Length: 0\r\n\r\n");
    Request request;
    request.url = server.url("/sig");
    auto sent = send_request(std::move(request));
    ASSERT_TRUE(sent.has_value()) << sent.error().render();
    EXPECT_EQ(sent->etag, etag);
  }
  ScriptedServer without("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Request request;
  request.url = without.url("/sig");
  auto sent = send_request(std::move(request));
  ASSERT_TRUE(sent.has_value()) << sent.error().render();
  // A response without the header gives no value at all, which keeps it apart from an empty ETag.
  EXPECT_EQ(sent->etag, std::nullopt);
}

// ---- Proxies from the environment ---------------------------------------

class ProxyEnvironment {
 public:
  // Clears the listed proxy variables first, so settings of the machine running the tests,
  // including exceptions in `no_proxy`, cannot change the outcome, and then sets just the one
  // named. `setenv` copies the value, but `name` is kept as a pointer for the destructor and must
  // stay valid until then; a string literal does.
  ProxyEnvironment(const char* name, const std::string& value) : name_(name) {
    for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(n);
    ::setenv(name, value.c_str(), 1);
  }
  // Removes only the variable set here; the values cleared by the constructor are not put back.
  ~ProxyEnvironment() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(HttpTest, RemoteHostsAreReachedThroughTheEnvironmentsProxy) {
  // The 403 answers the client's request for a tunnel, so the fetch fails before any TLS handshake
  // with the remote host.
  ScriptedServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ProxyEnvironment env("https_proxy", proxy.url(""));
  // Names under .invalid are reserved and never resolve, so the request can only get anywhere by
  // handing the unresolved name to the proxy.
  const std::string url = "https://quenlo-proxy-test.invalid/file";
  auto got = get(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "simple-get-bytes get url=" + url);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The URL names no port, so the tunnel is requested for 443, the HTTPS default.
  EXPECT_TRUE(requests[0].starts_with("CONNECT quenlo-proxy-test.invalid:443 HTTP/1.1\r\n")) << requests[0];
}

TEST_F(HttpTest, LoopbackHostsBypassTheProxy) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Nothing listens on the proxy's port, so a request sent through it would fail to connect;
  // receiving "ok" shows that the server was reached directly.
  ProxyEnvironment env("http_proxy", "http://127.0.0.1:" + std::to_string(test_support::unused_port()));
  auto got = get(server.url("/direct"));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(*got, "ok");
}

}  // namespace
}  // namespace quenlo::service::http
