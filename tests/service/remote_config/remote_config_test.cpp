/*
 * Checks fetching of signed remote files end to end, from the conditional GET of a signature,
 * through the verified text and JSON fetches, to the report sent when stale local data is used
 * instead. The shared fixture makes a signing key, passes its public half through the
 * configuration loader, writes and signs files in a temporary directory and serves them with
 * nginx. A scripted server takes over where a test needs exact response bytes or must see the
 * request. Failures are compared as whole message chains, outermost message first, so they also
 * show which check ran first.
 */
#include "service/remote_config/remote_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "codec/base64.hpp"
#include "corvane/config/config.hpp"
#include "features/analytics/client/client.hpp"
#include "features/analytics/tracker.hpp"
#include "runtime/test_support.hpp"
#include "service/http/support/servers.hpp"
#include "support/test_app.hpp"

namespace quenlo::service::remote_config {
namespace {

namespace fs = std::filesystem;
using test_support::Nginx;
using test_support::ScriptedServer;
using test_support::TempDir;

// Target type of the JSON fetch tests. The defaulted equality lets a decoded value be compared in
// one expectation.
struct Doc {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const Doc&) const = default;
};
// The field names are the JSON keys in kConfig and wrong.json, and count must be a number, which
// wrong.json breaks with "three".
inline auto describe(codec::of<Doc>) {
  return codec::record("Doc", codec::field("name", &Doc::name), codec::field("count", &Doc::count));
}

// The closing line feed matters: it is part of the signed bytes, and notes-cut.txt differs from
// this text by that one byte.
constexpr const char* kNotes = "line one\nline two\n";
constexpr const char* kConfig = "{\"name\": \"quenlo\", \"count\": 3}\n";

// Compares a chain with the expected messages ("{url}" stands for the URL); a
// last expected element "..." stands for one or more further causes.
void expect_chain(const Error& error, const std::vector<std::string>& expected, const std::string& url) {
  // A copy of the expected messages with the URL filled in, as the server's port is known only at
  // run time. Only the first "{url}" of a message is replaced, so a message can hold one at most.
  std::vector<std::string> want;
  for (std::string m : expected) {
    if (auto at = m.find("{url}"); at != std::string::npos) m.replace(at, 5, url);
    want.push_back(m);
  }
  std::vector<std::string> got = error.chain();
  // For causes whose wording comes from a library. With want {"a", "..."} and a chain of three,
  // the marker is dropped, 3 > 1 holds, and the chain is cut to its first message before
  // comparing. A chain holding just "a" fails, because at least one further cause is required.
  if (!want.empty() && want.back() == "...") {
    want.pop_back();
    ASSERT_GT(got.size(), want.size()) << error.render();
    got.resize(want.size());
  }
  EXPECT_EQ(got, want) << error.render();
}

// The served files, signed by a key the test makes; the verifying key reaches
// the test the way the program receives it: base64 of its PEM text in the
// test build's environment, decoded by the configuration loader.
class SignedFilesTest : public ::testing::Test {
 protected:
  SignedFilesTest() : rt_(2) {}

  // A failed assertion here ends the setup, and googletest then skips the test body, so no test
  // runs without its keys.
  void SetUp() override {
    ASSERT_TRUE(http::global_init().has_value());
    auto key = test_support::make_signing_key(dir_.path());
    ASSERT_TRUE(key.has_value()) << key.error().render();
    key_ = *key;
    const std::string key_base64 = codec::base64_encode(key_.public_pem);
    ::setenv("QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64", key_base64.c_str(), 1);
    // The variable is needed only during this call. It is removed before the result is asserted,
    // because a failing assertion returns at once and would leave it set for later tests in the
    // process.
    auto config = corvane::config::load();
    ::unsetenv("QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64");
    ASSERT_TRUE(config.has_value()) << config.error().render();
    public_key_ = config->remote_configs_signing_public_key;
    // The PEM text must survive the base64 round trip unchanged; otherwise every later
    // verification failure would point at the wrong place.
    ASSERT_EQ(public_key_, key_.public_pem);
  }

  // Throws instead of asserting, since the ASSERT macros work only in functions returning void.
  // Googletest reports the exception as a failure of the running test.
  std::string sign(const fs::path& file) {
    auto signature = test_support::sign_file(key_, file);
    if (!signature) throw std::runtime_error(signature.error().render());
    return *signature;
  }
  // Creates the missing parent directories first, so callers can name files in new subdirectories;
  // directories that exist already are left alone.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    test_support::write_file(path, bytes);
  }

  // Files, their signatures and the locations that serve them in odd ways.
  void start_site() {
    // The signature members are filled from here on, so a test must call this before it reads them
    // or uses site_.
    const fs::path root = dir_.path() / "site";
    write(root / "files" / "notes.txt", kNotes);
    notes_signature_ = sign(root / "files" / "notes.txt");
    // The padding shows that fetching trims the signature: the tests expect notes_signature_
    // itself, without the two spaces and the line feed.
    write(root / "files" / "notes.txt.signature", "  " + notes_signature_ + "\n");
    std::string cut = kNotes;
    cut.pop_back();
    write(root / "files" / "notes-cut.txt", cut);
    // Byte 0xe9 opens a three-byte UTF-8 sequence, but a line feed follows, so the text is not
    // valid UTF-8. The file is signed all the same, so that the signature check passes and the
    // failure comes from the encoding check.
    write(root / "files" / "latin1.txt", "caf\xe9\n");
    latin1_signature_ = sign(root / "files" / "latin1.txt");
    write(root / "files" / "config.json", kConfig);
    config_signature_ = sign(root / "files" / "config.json");
    // Valid JSON with a string where Doc wants a number. Its own correct signature lets it get as
    // far as the parser.
    write(root / "files" / "wrong.json", "{\"name\": \"quenlo\", \"count\": \"three\"}\n");
    wrong_signature_ = sign(root / "files" / "wrong.json");
    // Nothing but white space, so trimming leaves an empty signature.
    write(root / "files" / "blank.signature", " \t\n\n");
    write(root / "files" / "latin1.signature", "\xff\xfe");
    write(root / "gz" / "notes.txt", kNotes);
    // The -k option keeps notes.txt beside the new notes.txt.gz. With "gzip_static always" nginx
    // sends the compressed file whether or not the client asked for it, so the client has to undo
    // the encoding.
    ASSERT_TRUE(test_support::run_program("gzip", {"-k", (root / "gz" / "notes.txt").string()}).has_value());
    write(root / "noetag" / "notes.txt.signature", notes_signature_ + "\n");
    write(root / "badetag" / "notes.txt.signature", notes_signature_ + "\n");

    // Locations with "=" match one exact path. The /moved/ rule redirects, for example,
    // /moved/notes.txt to /files/notes.txt. Under /badetag/ nginx's own ETag is turned off and
    // replaced by one with two bytes above ASCII; these stand in an ordinary string literal
    // between two raw ones, because raw literals do not interpret \x escapes.
    test_support::NginxConfig config{.root = root,
                                     .server = R"(
    location /gz/ { gzip_static always; }
    location /noetag/ { etag off; }
    location /badetag/ { etag off; add_header ETag "caf)"
                                               "\xc3\xa9"
                                               R"("; }
    location = /always-304 { return 304; }
    location = /created { return 201 "c2lnbmF0dXJl\n"; }
    location = /empty { return 204; }
    location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }
)",
                                     .tls_cert = {},
                                     .tls_key = {}};
    auto started = Nginx::start(config);
    ASSERT_TRUE(started.has_value()) << started.error().render();
    site_ = std::move(*started);
  }

  // The ETag nginx gives a file: its modification time and size in hex.
  std::string nginx_etag(const fs::path& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    char text[64];
    // The quotes belong to the ETag. A file of 18 bytes modified at 1700000000 gives "6553f100-12"
    // with its quotes. Two 64-bit numbers take 32 hex digits at most, so the buffer has room to
    // spare.
    std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
                  static_cast<unsigned long>(st.st_size));
    return text;
  }

  // Keeps the path on a port without a listener, so the connection itself fails and no HTTP status
  // is ever seen.
  std::string refused_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + std::string(path);
  }

  // Blocks the test thread until the task has finished on the fixture's runtime, so the tests can
  // be written as plain sequential code.
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::test::block_on(rt_.rt(), std::move(task));
  }
  // Without an etag the request carries no If-None-Match header; with one, the string is sent
  // unchanged, quotes and any W/ prefix included.
  Result<SignatureFetch> fetch_signature(const std::string& url, std::optional<std::string> etag) {
    return run(fetch_with_etag(url, std::move(etag)));
  }

  runtime::test::CurrentRuntime rt_;
  // Declared before site_, and members are destroyed in reverse order, so the server goes away
  // before the directory it serves from.
  TempDir dir_;
  test_support::SigningKey key_;
  std::string public_key_;
  std::string notes_signature_, latin1_signature_, config_signature_, wrong_signature_;
  // Null until start_site() has run.
  std::unique_ptr<Nginx> site_;
};

// ---- Conditional GET of a signature -------------------------------------

TEST_F(SignedFilesTest, SignatureIsTrimmedAndItsEtagAnswersNotModified) {
  start_site();
  const std::string url = site_->url("/files/notes.txt.signature");
  // Worked out from the file on disk rather than taken from the first response, so the returned
  // ETag is checked against an independent value.
  const std::string etag = nginx_etag(dir_.path() / "site" / "files" / "notes.txt.signature");

  auto first = fetch_signature(url, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().render();
  EXPECT_EQ(*first, SignatureFetch(FetchedSignature{.signature = notes_signature_, .etag = etag}));

  auto stored = fetch_signature(url, etag);
  ASSERT_TRUE(stored.has_value()) << stored.error().render();
  EXPECT_EQ(*stored, SignatureFetch(NotModified{}));

  // If-None-Match uses weak comparison, so the W/ prefix makes no difference and the server still
  // answers 304.
  auto weak = fetch_signature(url, "W/" + etag);
  ASSERT_TRUE(weak.has_value()) << weak.error().render();
  EXPECT_EQ(*weak, SignatureFetch(NotModified{}));

  // An ETag that does not match brings the full signature again, together with the current ETag to
  // store.
  auto other = fetch_signature(url, "\"another\"");
  ASSERT_TRUE(other.has_value()) << other.error().render();
  EXPECT_EQ(*other, SignatureFetch(FetchedSignature{.signature = notes_signature_, .etag = etag}));
}

struct SignatureCase {
  std::string name;
  std::string path;  // empty: a port nothing listens on
  // When set, success is expected and chain is ignored; when empty, the fetch must fail with
  // chain.
  std::optional<SignatureFetch> result;
  std::vector<std::string> chain;  // when it fails
};
// Googletest finds this by argument lookup and prints the name instead of a dump of the object's
// bytes.
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class SignatureFetchTest : public SignedFilesTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureFetchTest, GivesItsResultOrChain) {
  const SignatureCase& c = GetParam();
  start_site();
  const std::string url = c.path.empty() ? refused_url("/x.signature") : site_->url(c.path);
  auto got = fetch_signature(url, std::nullopt);
  if (c.result) {
    ASSERT_TRUE(got.has_value()) << got.error().render();
    // The signature depends on a key made in SetUp, after the parameters were written, so it is
    // compared with the fixture's member and not with the case's result. Only a result without
    // data, NotModified, is compared directly.
    if (auto* fetched = std::get_if<FetchedSignature>(&*got)) {
      EXPECT_EQ(fetched->signature, notes_signature_);
      EXPECT_FALSE(fetched->etag.empty());
    } else {
      EXPECT_EQ(*got, *c.result);
    }
    return;
  }
  ASSERT_FALSE(got.has_value());
  expect_chain(got.error(), c.chain, url);
}

// Marks that a signature is expected; its empty fields are not compared.
const SignatureFetch kFetched = FetchedSignature{};

// Here 201 and 204 are refused although they are success codes, with a chain that ends at
// response-error, while 404 adds its status as a further cause. A 304 counts as NotModified even
// when no ETag was sent. The blank and non-UTF-8 files do carry an ETag from nginx, so they pass
// that check and fail on their content. The case names become part of the test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Nginx, SignatureFetchTest,
    ::testing::Values(
        SignatureCase{"always_304_without_if_none_match", "/always-304", NotModified{}, {}},
        SignatureCase{"redirect_followed", "/moved/notes.txt.signature", kFetched, {}},
        SignatureCase{"etag_off",
                      "/noetag/notes.txt.signature",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}",
                       "simple-get-bytes-if-none-match-etag-missing url={url}"}},
        SignatureCase{"etag_not_visible_ascii",
                      "/badetag/notes.txt.signature",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}",
                       "simple-get-bytes-if-none-match-etag-invalid url={url}"}},
        SignatureCase{"created_201",
                      "/created",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match response-error url={url}"}},
        SignatureCase{"no_content_204",
                      "/empty",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match response-error url={url}"}},
        SignatureCase{"not_found_404",
                      "/files/missing.signature",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}",
                       "simple-get-bytes-if-none-match response-error url={url}", "http-status-error status=404"}},
        SignatureCase{"refused_connection",
                      "",
                      std::nullopt,
                      {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match get url={url}", "..."}},
        SignatureCase{"blank", "/files/blank.signature", std::nullopt, {"remote-config-fetch-signature-empty url={url}"}},
        SignatureCase{"not_utf8",
                      "/files/latin1.signature",
                      std::nullopt,
                      {"remote-config-fetch-signature-utf8 url={url}", "..."}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignedFilesTest, StoredEtagIsSentExactlyAsGiven) {
  // Gives the same 304 to both requests and records them, so the test can look at the header bytes
  // sent.
  ScriptedServer server("HTTP/1.1 304 Not Modified\r\n\r\n");
  auto got = fetch_signature(server.url("/s"), R"(W/"tag with space")");
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(*got, SignatureFetch(NotModified{}));
  auto plain = fetch_signature(server.url("/s"), std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().render();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The line breaks at both ends make this match the whole header line, so an added, lost or
  // re-quoted character would fail.
  EXPECT_NE(requests[0].find("\r\nIf-None-Match: W/\"tag with space\"\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[1].find("If-None-Match"), std::string::npos) << requests[1];
}

TEST_F(SignedFilesTest, ResponseChecksComeInTheirOrder) {
  struct Case {
    std::string name;
    std::string response;
    std::vector<std::string> chain;
  };
  // Each response breaks at a chosen point. The cut body promises 100 bytes and sends 5. The
  // oversized one sends no body at all, so its refusal must come from Content-Length, one byte
  // above the limit. Without an ETag the broken body is never reported, which shows that the
  // header is checked first. The 304 has the same short body and still succeeds.
  const std::vector<Case> cases = {
      {"body_cut_short",
       "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 100\r\n\r\nshort",
       {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match bytes url={url}", "..."}},
      // Refused at its head: no signature is near that long.
      {"signature_above_its_limit",
       "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: " + std::to_string(kSignatureMaxBytes + 1) + "\r\n\r\n",
       {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match bytes url={url}",
        "http-body-too-large limit=" + std::to_string(kSignatureMaxBytes) +
            " length=" + std::to_string(kSignatureMaxBytes + 1)}},
      {"missing_etag_before_the_broken_body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       {"remote-config-fetch-signature url={url}", "simple-get-bytes-if-none-match-etag-missing url={url}"}},
      {"not_modified_never_reads_the_body",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\nshort",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since it is built with the one response it gives.
    ScriptedServer server(c.response);
    const std::string url = server.url("/s");
    auto got = fetch_signature(url, std::nullopt);
    // In this table an empty chain means success with NotModified.
    if (c.chain.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().render();
      EXPECT_EQ(*got, SignatureFetch(NotModified{}));
    } else {
      ASSERT_FALSE(got.has_value());
      expect_chain(got.error(), c.chain, url);
    }
  }
}

// ---- Verified fetch -----------------------------------------------------

enum class SignatureOf : std::uint8_t { Notes, Latin1, Bytes63, Bytes65 };

// The signature is named by an enumerator because the real ones exist only after start_site();
// signature_for() turns it into text inside the test.
struct VerifiedCase {
  std::string name;
  std::string path;  // empty: a port nothing listens on
  SignatureOf signature;
  std::optional<std::string> text;
  std::vector<std::string> chain;
};
void PrintTo(const VerifiedCase& c, std::ostream* os) { *os << c.name; }

class VerifiedTextTest : public SignedFilesTest, public ::testing::WithParamInterface<VerifiedCase> {
 protected:
  std::string signature_for(SignatureOf which) {
    switch (which) {
      case SignatureOf::Notes: return notes_signature_;
      case SignatureOf::Latin1: return latin1_signature_;
      // Valid base64 for one byte less and, below, one byte more than the 64 of an Ed25519
      // signature. Decoding succeeds, so the length check is what must refuse them.
      case SignatureOf::Bytes63: return codec::base64_encode(std::string(63, '\x01'));
      case SignatureOf::Bytes65: return codec::base64_encode(std::string(65, '\x01'));
    }
    return {};
  }
};

TEST_P(VerifiedTextTest, GivesTheTextOrItsChain) {
  const VerifiedCase& c = GetParam();
  start_site();
  const std::string url = c.path.empty() ? refused_url("/notes.txt") : site_->url(c.path);
  // Must come after start_site(), which fills the signatures this picks from.
  const std::string signature = signature_for(c.signature);
  auto got = run(fetch_verified_text(signature, url, public_key_));
  if (c.text) {
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(got->text, *c.text);
    // The caller gets back the signature it passed in, next to the text it belongs to.
    EXPECT_EQ(got->signature, signature);
    return;
  }
  ASSERT_FALSE(got.has_value());
  expect_chain(got.error(), c.chain, url);
}

// The gzip case passes with the signature of the plain file, so verification runs on the decoded
// body. Unlike the signature fetch, 201 and 204 are taken as bodies here and fail only because the
// signature does not match them. The Latin-1 file has a correct signature and fails under the utf8
// message, so encoding is looked at after the signature.
INSTANTIATE_TEST_SUITE_P(
    Nginx, VerifiedTextTest,
    ::testing::Values(
        VerifiedCase{"verified", "/files/notes.txt", SignatureOf::Notes, kNotes, {}},
        VerifiedCase{"verified_after_content_decoding", "/gz/notes.txt", SignatureOf::Notes, kNotes, {}},
        VerifiedCase{"verified_after_a_redirect", "/moved/notes.txt", SignatureOf::Notes, kNotes, {}},
        VerifiedCase{"final_line_feed_removed",
                     "/files/notes-cut.txt",
                     SignatureOf::Notes,
                     std::nullopt,
                     {"remote-config-validate-text url={url}", "remote-config-signature-invalid"}},
        VerifiedCase{"signature_of_63_bytes",
                     "/files/notes.txt",
                     SignatureOf::Bytes63,
                     std::nullopt,
                     {"remote-config-validate-text url={url}", "remote-config-signature-verify",
                      "security-ed25519-signature-parse-error", "invalid signature length 63, expected 64"}},
        VerifiedCase{"signature_of_65_bytes",
                     "/files/notes.txt",
                     SignatureOf::Bytes65,
                     std::nullopt,
                     {"remote-config-validate-text url={url}", "remote-config-signature-verify",
                      "security-ed25519-signature-parse-error", "invalid signature length 65, expected 64"}},
        VerifiedCase{"no_content_204",
                     "/empty",
                     SignatureOf::Notes,
                     std::nullopt,
                     {"remote-config-validate-text url={url}", "remote-config-signature-invalid"}},
        VerifiedCase{"created_201_is_a_body_like_any_other",
                     "/created",
                     SignatureOf::Notes,
                     std::nullopt,
                     {"remote-config-validate-text url={url}", "remote-config-signature-invalid"}},
        VerifiedCase{"not_found_404",
                     "/files/missing.txt",
                     SignatureOf::Notes,
                     std::nullopt,
                     {"remote-config-fetch-text url={url}", "simple-get-bytes response-error url={url}",
                      "http-status-error status=404"}},
        VerifiedCase{"refused_connection",
                     "",
                     SignatureOf::Notes,
                     std::nullopt,
                     {"remote-config-fetch-text url={url}", "simple-get-bytes get url={url}", "..."}},
        VerifiedCase{"not_utf8",
                     "/files/latin1.txt",
                     SignatureOf::Latin1,
                     std::nullopt,
                     {"remote-config-text-utf8 url={url}", "..."}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignedFilesTest, JsonFormReadsTheWantedTypeUnderItsOwnMessages) {
  start_site();
  const std::string parsed_url = site_->url("/files/config.json");
  auto parsed = run(fetch_verified_json<Doc>(config_signature_, parsed_url, public_key_));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().render();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parsed->value, (Doc{"quenlo", 3}));
  EXPECT_EQ(parsed->signature, config_signature_);

  struct Case {
    std::string name;
    std::string path;
    std::string signature;
    std::vector<std::string> chain;
  };
  // The same wrong.json is used twice. With its own signature it reaches the parser and fails on
  // the type; with the signature of config.json it stops at validation, so unverified bytes are
  // not parsed. The Latin-1 file, correctly signed, stops at the encoding check before any
  // parsing.
  const std::vector<Case> cases = {
      {"wrong_type", "/files/wrong.json", wrong_signature_, {"remote-config-json-parse url={url}", "..."}},
      {"bad_signature",
       "/files/wrong.json",
       config_signature_,
       {"remote-config-validate-json url={url}", "remote-config-signature-invalid"}},
      {"not_utf8", "/files/latin1.txt", latin1_signature_, {"remote-config-json-utf8 url={url}", "..."}},
      {"not_found",
       "/files/missing.json",
       config_signature_,
       {"remote-config-fetch-json url={url}", "simple-get-bytes response-error url={url}",
        "http-status-error status=404"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = site_->url(c.path);
    auto got = run(fetch_verified_json<Doc>(c.signature, url, public_key_));
    ASSERT_FALSE(got.has_value());
    expect_chain(got.error(), c.chain, url);
  }
}

// ---- The signature check ------------------------------------------------

TEST_F(SignedFilesTest, SignatureCheckTellsAMismatchFromACheckThatCannotRun) {
  // No server is needed: the check is called directly on strings, so start_site() is not run and
  // the message gets its own signature.
  write(dir_.path() / "message", kNotes);
  const std::string good = sign(dir_.path() / "message");
  struct Case {
    std::string name;
    std::string message;
    std::string signature;
    std::string key;
    std::vector<std::string> chain;  // empty: verifies
  };
  // A mismatch gives the single message remote-config-signature-invalid, while unusable input
  // gives remote-config-signature-verify with its causes. The 64 signature bytes encode to 88
  // characters ending in "==", so cutting two characters removes exactly the padding, and unpadded
  // base64 is refused. The last case passes the key in the form the environment variable uses:
  // decoding that is the configuration loader's work, and this check accepts PEM only.
  const std::vector<Case> cases = {
      {"valid", kNotes, good, public_key_, {}},
      {"valid_with_surrounding_space", kNotes, " " + good + "\r\n", public_key_, {}},
      {"other_message", "line one\n", good, public_key_, {"remote-config-signature-invalid"}},
      {"not_base64", kNotes, "not base64!", public_key_,
       {"remote-config-signature-verify", "security-ed25519-signature-base64-decode-error", "..."}},
      {"unpadded", kNotes, good.substr(0, good.size() - 2), public_key_,
       {"remote-config-signature-verify", "security-ed25519-signature-base64-decode-error", "..."}},
      {"key_not_pem", kNotes, good, "not a key", {"remote-config-signature-verify", "..."}},
      {"key_as_base64_is_not_pem", kNotes, good, codec::base64_encode(public_key_),
       {"remote-config-signature-verify", "..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = verify_signature(c.message, c.signature, c.key);
    if (c.chain.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().render();
    } else {
      ASSERT_FALSE(checked.has_value());
      // These messages contain no "{url}", so there is nothing to fill in.
      expect_chain(checked.error(), c.chain, "");
    }
  }
}

// ---- The fallback report ------------------------------------------------

struct PayloadCase {
  std::string name;
  // Applied over the two standard fields; a JSON null means the caller adds nothing.
  nlohmann::json extra;
  nlohmann::json payload;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class FallbackPayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(FallbackPayloadTest, MergesTheCallersPayload) {
  EXPECT_EQ(fallback_payload("remote_config_manifest", GetParam().extra), GetParam().payload);
}

// The extra fields act as a JSON merge patch: new keys are added, existing ones replaced, and a
// null removes its key. Inside the nested object, b is null and is left out of the result even
// though no detail existed before. A null as the whole extra leaves the standard fields alone,
// whereas a plain merge patch of null would replace the entire object.
INSTANTIATE_TEST_SUITE_P(
    MergePatch, FallbackPayloadTest,
    ::testing::Values(
        PayloadCase{"none", nullptr,
                    {{"config_name", "remote_config_manifest"}, {"fallback_to_stale_local_data", true}}},
        PayloadCase{"manifest_url_added",
                    {{"manifest_url", "https://h/m.json"}},
                    {{"config_name", "remote_config_manifest"},
                     {"fallback_to_stale_local_data", true},
                     {"manifest_url", "https://h/m.json"}}},
        PayloadCase{"config_name_replaced",
                    {{"config_name", "l10n_core"}},
                    {{"config_name", "l10n_core"}, {"fallback_to_stale_local_data", true}}},
        PayloadCase{"config_name_null_removes_it", {{"config_name", nullptr}}, {{"fallback_to_stale_local_data", true}}},
        PayloadCase{"nested_objects_merge",
                    {{"detail", {{"a", 1}, {"b", nullptr}}}},
                    {{"config_name", "remote_config_manifest"},
                     {"fallback_to_stale_local_data", true},
                     {"detail", {{"a", 1}}}}}),
    [](const auto& info) { return info.param.name; });

// Stands in for the analytics client and keeps the events it is given. The mutex guards events_,
// because capture() may run on a different thread from the waiting test.
class RecordingClient final : public features::analytics::client::Client {
 public:
  runtime::Task<Result<void>> capture(features::analytics::events::Event event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Called after the lock is released, so a woken waiter can take the mutex straight away.
    cv_.notify_all();
    co_return Result<void>{};
  }
  // Waits until at least n events are there and returns a copy made under the lock. The condition
  // is tested before sleeping, so an event that came earlier is not missed. On a timeout the
  // expectation fails without stopping the test, and the caller gets what has arrived, so it must
  // check the size itself.
  std::vector<features::analytics::events::Event> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, runtime::test::kHangGuard, [&] { return events_.size() >= n; }));
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<features::analytics::events::Event> events_;
};

TEST(FallbackReport, GoesToTheTrackerAsANonFatalErrorWithThePayload) {
  runtime::test::CurrentRuntime rt(2);
  test_support::TestApp app;
  auto client = std::make_shared<RecordingClient>();
  // The application gets the client under its interface type, while the test keeps its own pointer
  // to read the events later.
  app.manage<features::analytics::client::Client>(client);
  features::analytics::tracker::install_report_sink(app);

  // Built from the root cause outwards: each context wraps what is there, so the last one added
  // comes first in the reported causes.
  Error error = Error::msg("Couldn't connect to server")
                    .context("simple-get-bytes get url=https://h/l.md")
                    .context("remote-config-fetch-text url=https://h/l.md");
  report_refresh_fallback(app, "about_licences_markdown", std::move(error), {{"licences_url", "https://h/l.md"}});
  const auto events = client->wait_for(1);

  ASSERT_EQ(events.size(), 1u);
  // Gives null when the event is of another kind, hence the assertion before its fields are read.
  const auto* report = events[0].get_if<features::analytics::events::NonFatalError>();
  ASSERT_NE(report, nullptr);
  // The message is fixed and the error's own chain goes whole into causes, so the outermost
  // context is not used up as the message.
  EXPECT_EQ(report->message, "remote-config-refresh-fallback-error");
  EXPECT_EQ(report->causes, (std::vector<std::string>{"remote-config-fetch-text url=https://h/l.md",
                                                      "simple-get-bytes get url=https://h/l.md",
                                                      "Couldn't connect to server"}));
  EXPECT_EQ(report->payload, (nlohmann::json{{"config_name", "about_licences_markdown"},
                                             {"fallback_to_stale_local_data", true},
                                             {"licences_url", "https://h/l.md"}}));
}

}  // namespace
}  // namespace quenlo::service::remote_config
