// What an import reads and decides before anything runs: the registry and
// manifest forms, the accepted issue kinds, the metadata url rule, and the
// code-trust decision against a registry served by nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "codec/base64.hpp"
#include "codec/codec.hpp"
#include "features/ext/management/import.hpp"
#include "features/ext/management/trust.hpp"
#include "features/ext/management/validator.hpp"
#include "features/ext/publishing/publishing.hpp"
#include "runtime/test_support.hpp"
#include "service/http/support/servers.hpp"
#include "support/case_name.hpp"
#include "support/failure.hpp"

namespace quenlo::features::ext::management {
namespace {

namespace fs = std::filesystem;
using publishing::ImportIssueKind;
using publishing::ImportManifest;
using publishing::Publisher;

// ---------------------------------------------------------------- registry

TEST(PublishingRegistry, Json5ExtrasReadLikeTheirPlainJsonAndAManifestRefusesThem) {
  // Same registry twice, once as strict JSON and once with JSON5 liberties. A field added to the
  // compared types has to be written in both texts, or the equality below stops holding.
  const std::string plain =
      R"({"trustedPublishers":[{"id":"p","name":"P","url":"https://p.test","publicKey":"k1"}],)"
      R"("trustedExtensions":[{"entryId":"e1","publisher":{"id":"q","name":"Q","url":"u","publicKey":"k2"},)"
      R"("extension":{"name":"ext","codeSignature":"sig"}}]})";
  // Uses comments, bare keys, single quotes and trailing commas. The extra key `unknown`, with an
  // array as its value, checks that a key the reader doesn't know is skipped whole instead of
  // refused.
  const std::string relaxed = R"(// the registry
{
  trustedPublishers: [{id: 'p', name: "P", url: 'https://p.test', publicKey: 'k1',},],
  /* one entry */
  trustedExtensions: [
    {entryId: 'e1', publisher: {id: 'q', name: 'Q', url: 'u', publicKey: 'k2'},
     extension: {name: 'ext', codeSignature: 'sig', unknown: [1, 2,]},},
  ],
})";
  auto from_plain = publishing::read_registry(plain);
  ASSERT_TRUE(from_plain) << from_plain.error().render();
  auto from_relaxed = publishing::read_registry(relaxed);
  ASSERT_TRUE(from_relaxed) << from_relaxed.error().render();
  // Equality of the parsed values also shows that `unknown` leaves no trace in the result.
  EXPECT_EQ(*from_relaxed, *from_plain);
  EXPECT_EQ(from_plain->trustedExtensions.at(0).extension.name, "ext");
  EXPECT_EQ(test_support::failure_message(publishing::read_manifest(relaxed)), "expected value at line 1 column 1");

  // `message` is a part of the rendered error, not the whole of it, so position details around it
  // may change without breaking a row.
  struct Refused {
    const char* text;
    const char* message;
  };
  // Both lists are required, and so is a publisher's key. An object in place of a list is refused,
  // and so is a registry written as an array of its two lists, although a manifest may take that
  // form. A repeated key is an error; the last one does not win.
  for (const Refused& r :
       {Refused{"{trustedPublishers: []}", "missing field `trustedExtensions`"},
        Refused{"{trustedPublishers: [{id: 'p', name: 'P', url: 'u'}], trustedExtensions: []}",
                "missing field `publicKey`"},
        Refused{"{trustedPublishers: {}, trustedExtensions: []}", "invalid type"},
        Refused{"[[], []]", "invalid type"},
        Refused{"{trustedPublishers: [], trustedExtensions: [], trustedPublishers: []}",
                "duplicate field `trustedPublishers`"}}) {
    auto read = publishing::read_registry(r.text);
    ASSERT_FALSE(read) << r.text;
    EXPECT_NE(read.error().render().find(r.message), std::string::npos) << r.text << ": " << read.error().render();
  }
  // A list has to be present but may hold nothing, which sets this apart from the missing field
  // above.
  auto empty = publishing::read_registry("{trustedPublishers: [], trustedExtensions: []}");
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_TRUE(empty->trustedPublishers.empty());
}

TEST(PublishingRegistry, TheServedContentReads) {
  // The path comes in as a macro from the build. Reading the real content file here makes an edit
  // that breaks the registry's form fail this test.
  auto served = publishing::read_registry(test_support::read_file(QUENLO_CONTENT_REGISTRY));
  ASSERT_TRUE(served) << served.error().render();
}

// ---------------------------------------------------------------- manifest

struct ManifestCase {
  // Becomes part of the generated test's name through CaseName, so it has to be unique in the
  // table and made of letters, digits and underscores.
  const char* name;
  const char* text;
  // Empty: it reads; else a text the error names.
  const char* refusal;
  // This and the two fields after it are looked at only when the manifest reads. Their defaults
  // describe inline code with neither publisher nor signature, so rows of that kind and refused
  // rows leave them out.
  bool has_publisher = false;
  bool by_url = false;
  std::optional<std::string> signature = std::nullopt;
};

class ManifestForm : public ::testing::TestWithParam<ManifestCase> {};

// One body serves both outcomes: a row with a refusal text ends after the error is compared, and
// the others go on to the parsed fields.
TEST_P(ManifestForm, ReadsOrIsRefused) {
  const ManifestCase& c = GetParam();
  auto read = publishing::read_manifest(c.text);
  // Tests the first character, so `refusal` must point to a string, if only an empty one, and
  // never be null.
  if (*c.refusal != '\0') {
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().render().find(c.refusal), std::string::npos) << read.error().render();
    return;
  }
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(read->publisher.has_value(), c.has_publisher);
  // The code is held as a variant, so the alternative it holds tells which `type` was read: `url`
  // gives Url, `code` the inline form.
  EXPECT_EQ(std::holds_alternative<publishing::manifest_code::Url>(read->extension.code), c.by_url);
  // Compares optionals: an absent signature and one written as null both have to come out as
  // nullopt, not as an empty string.
  EXPECT_EQ(read->extension.codeSignature, c.signature);
}

// A macro because the publisher is spliced between raw string literals, which the compiler joins
// into one constant that the `const char*` field can point to. It is undefined right after the
// table.
#define PUB R"({"id":"p","name":"P","url":"u","publicKey":"k"})"
// The `type` decides which key is required: `url` ignores a stray `code`, while `code` with just a
// `code_url` is refused for its missing text. The manifest may be an array, read by position as
// publisher then extension, but the extension inside it has to be an object. The last row holds a
// comment where a key is due, which strict JSON refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestForm,
    ::testing::Values(
        ManifestCase{"inline_code_without_publisher", R"({"extension":{"type":"code","code":"x"}})", ""},
        ManifestCase{"null_publisher", R"({"publisher":null,"extension":{"type":"code","code":"x"}})", ""},
        ManifestCase{"url_with_signature_and_publisher",
                     R"({"publisher":)" PUB R"(,"extension":{"codeSignature":"s","type":"url","code_url":"https://c"}})",
                     "", true, true, "s"},
        ManifestCase{"url_ignores_a_code_key", R"({"extension":{"type":"url","code_url":"https://c","code":"x"}})", "",
                     false, true},
        ManifestCase{"array_of_the_two_values", R"([)" PUB R"(,{"type":"code","code":"x","codeSignature":null}])", "",
                     true},
        ManifestCase{"unknown_keys_skipped", R"({"x":1,"extension":{"type":"code","code":"x","y":[]}})", ""},
        ManifestCase{"no_extension", R"({"publisher":null})", "missing field `extension`"},
        ManifestCase{"code_without_its_text", R"({"extension":{"type":"code","code_url":"https://c"}})",
                     "missing field `code`"},
        ManifestCase{"no_type", R"({"extension":{"code":"x"}})", "missing field `type`"},
        ManifestCase{"unknown_type", R"({"extension":{"type":"file","code":"x"}})", "unknown variant `file`"},
        ManifestCase{"extension_as_array", R"({"extension":["code","x"]})", "invalid type"},
        ManifestCase{"signature_twice",
                     R"({"extension":{"type":"code","code":"x","codeSignature":"a","codeSignature":"b"}})",
                     "duplicate field `codeSignature`"},
        ManifestCase{"publisher_without_key", R"({"publisher":{"id":"p","name":"P","url":"u"},)"
                                              R"("extension":{"type":"code","code":"x"}})",
                     "missing field `publicKey`"},
        ManifestCase{"json5_comment", "{/* no */\"extension\":{\"type\":\"code\",\"code\":\"x\"}}", "key must be a string"}),
    test_support::CaseName());
#undef PUB

// ---------------------------------------------------------------- bypass

TEST(ImportIssueKinds, AreNamesOrSingleKeyObjectsAndRepeatsStay) {
  // nlohmann parses the text first, so what is tested is the step from a JSON value to the issue
  // kinds. The outer optional lets null stand for no list at all.
  auto read = [](const char* text) {
    return codec::read_value<std::optional<std::vector<ImportIssueKind>>>(nlohmann::json::parse(text));
  };
  // A kind may be a bare name or an object whose single key is the name and whose value is null.
  // Both spellings of `conflict` give the same kind, and the list keeps both, in order, without
  // merging them.
  auto both = read(R"(["conflict", {"conflict": null}, "command_warning"])");
  ASSERT_TRUE(both) << both.error().render();
  EXPECT_EQ(*both, (std::vector<ImportIssueKind>{ImportIssueKind::Conflict, ImportIssueKind::Conflict,
                                                 ImportIssueKind::CommandWarning}));
  auto none = read("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // In turn: a name outside a list, a name in the wrong case, a number, and an object whose value
  // is something other than null.
  for (const char* refused : {R"("conflict")", R"(["Conflict"])", R"([2])", R"([{"conflict": 1}])"})
    EXPECT_TRUE(test_support::failed(read(refused))) << refused;
}

// ---------------------------------------------------------------- small rules

TEST(ImportSources, AreTypedByTheirBeginning) {
  struct Case {
    const char* source;
    const char* type;
  };
  for (const Case& c : {Case{"https://x/m.json", "url"}, Case{"http://x", "url"}, Case{"file:///m.json", "file"},
                        Case{"/tmp/m.json", "file"}, Case{"m.json", "inline"}, Case{"", "inline"},
                        Case{"HTTPS://x", "inline"}})
    EXPECT_EQ(ext_import::source_type(c.source), c.type) << c.source;
}

// What the user was shown is told apart by source and code, and kept for the
// newest warnings for a bounded time.
TEST(ShownCode, HoldsTheNewestWarningsBySourceAndCodeForALimitedTime) {
  using namespace std::chrono_literals;
  using ext_import::ShownCode;
  ShownCode shown;
  // Each call is handed its time, so expiry is tested without waiting. All later times are offsets
  // from this fixed point.
  const ShownCode::Clock::time_point t0 = ShownCode::Clock::time_point{} + 100h;
  shown.remember("/m.json", "code a", t0);
  // The limit is exclusive: one second before kLifetime the entry still counts, and at exactly
  // kLifetime it no longer does.
  EXPECT_TRUE(shown.was_shown("/m.json", "code a", t0 + ShownCode::kLifetime - 1s));
  EXPECT_FALSE(shown.was_shown("/m.json", "code a", t0 + ShownCode::kLifetime));
  // The code is compared exactly, so one added newline makes it code the user has not seen. The
  // same code from another source is unseen as well.
  EXPECT_FALSE(shown.was_shown("/m.json", "code a\n", t0));
  EXPECT_FALSE(shown.was_shown("/other.json", "code a", t0));
  // Shown again, it is kept from then on.
  shown.remember("/m.json", "code a", t0 + 30min);
  // The second showing was at 30 minutes, so here the entry is kLifetime minus one minute old.
  // Measured from the first showing it would have expired 29 minutes ago.
  EXPECT_TRUE(shown.was_shown("/m.json", "code a", t0 + ShownCode::kLifetime + 29min));
  // Past the limit the oldest goes first.
  shown.remember("/first.json", "x", t0 + 31min);
  // Two entries are already held, /m.json and /first.json, so kMaxEntries minus 2 more fill the
  // store exactly. Writing `i + 2 <` instead of subtracting keeps the unsigned bound from
  // wrapping. Each number is different code, so none of them replaces another.
  for (std::size_t i = 0; i + 2 < ShownCode::kMaxEntries; ++i) shown.remember("/n.json", std::to_string(i), t0 + 32min);
  // A full store has dropped nothing yet; the next entry is the one that goes over the limit.
  EXPECT_TRUE(shown.was_shown("/m.json", "code a", t0 + 33min));
  shown.remember("/last.json", "x", t0 + 33min);
  // /m.json goes because its last showing, at 30 minutes, is older than that of /first.json at 31.
  // The lookup just above did not renew it: asking whether code was shown is not the same as
  // showing it.
  EXPECT_FALSE(shown.was_shown("/m.json", "code a", t0 + 33min));
  EXPECT_TRUE(shown.was_shown("/first.json", "x", t0 + 33min));
  EXPECT_TRUE(shown.was_shown("/last.json", "x", t0 + 33min));
}

// Checks the sample file's name for each of four media types, then the two parts of the directory
// name: a number that depends on the extension and four characters at the end.
TEST(ValidatorNames, SampleInputsAndTemporaryDirectory) {
  EXPECT_EQ(validator::sample_input_name(mf::MediaType::Video), "input.mp4");
  EXPECT_EQ(validator::sample_input_name(mf::MediaType::Image), "input.jpg");
  EXPECT_EQ(validator::sample_input_name(mf::MediaType::Gif), "input.gif");
  EXPECT_EQ(validator::sample_input_name(mf::MediaType::Pdf), "input.pdf");
  const std::string name = validator::temporary_directory_name("my-ext");
  EXPECT_TRUE(std::regex_match(name, std::regex("validate_extension_[0-9]+_[A-Za-z0-9]{4}"))) << name;
  const std::string other = validator::temporary_directory_name("my-ext");
  // Without its last four characters the name has to repeat for the same extension, so the number
  // may not depend on time or chance.
  EXPECT_EQ(name.substr(0, name.size() - 4), other.substr(0, other.size() - 4));
  // Five characters are cut here, the underscore as well as the four, which leaves the prefix and
  // the number. Another extension name has to give a different number.
  EXPECT_NE(name.substr(0, name.size() - 5), validator::temporary_directory_name("my-ext2").substr(0, name.size() - 5));
}

// The table Node's URL agrees with (metadata_url_compare.js).
TEST(MetadataUrl, FollowsTheTableNodeAgreesWith) {
  const auto table = nlohmann::json::parse(test_support::read_file(QUENLO_METADATA_URLS));
  // Guards the loop below, which would pass without checking anything if the table were empty or
  // cut short.
  ASSERT_GT(table.size(), 10u);
  for (const auto& row : table) {
    const std::string url = row.at("url");
    const Result<void> checked = validator::check_metadata_url(url);
    const std::string why = checked ? "" : " " + checked.error().render();
    // The url is printed as a JSON string, so tabs, newlines and other control characters in a
    // failing row show up as escapes.
    EXPECT_EQ(checked.has_value(), row.at("valid").get<bool>()) << nlohmann::json(url).dump() << why;
  }
  // Each refusal names its rule.
  struct Case {
    const char* url;
    const char* message;
  };
  // Blank text counts as empty. Text that does not parse as a url gets the invalid error, so `no
  // scheme` is not reported as a wrong scheme; that message is for a url that parses but isn't
  // https. The invalid error goes on with details after its colon, hence the comparison of
  // beginnings.
  for (const Case& c : {Case{" \t", "metadata-url-empty-error"}, Case{"http://x.test", "metadata-url-invalid-scheme-error"},
                        Case{"https://", "metadata-url-invalid-error: "}, Case{"no scheme", "metadata-url-invalid-error: "}}) {
    const Result<void> checked = validator::check_metadata_url(c.url);
    ASSERT_FALSE(checked) << c.url;
    EXPECT_TRUE(checked.error().message().starts_with(c.message)) << c.url << ": " << checked.error().message();
  }
}

// ---------------------------------------------------------------- trust

class CodeTrust : public ::testing::Test {
 protected:
  // The directories come first, since the keys, the server's root and the signed file live in
  // them. A failed assertion here ends the setup, and gtest then skips the test body, so tests may
  // rely on both keys, the server and the signature.
  void SetUp() override {
    for (const char* sub : {"host", "publisher", "stranger", "www"}) fs::create_directories(dir.path() / sub);
    auto host_key = test_support::make_signing_key(dir.path() / "host");
    ASSERT_TRUE(host_key) << host_key.error().render();
    content_key = *host_key;
    auto pub_key = test_support::make_signing_key(dir.path() / "publisher");
    ASSERT_TRUE(pub_key) << pub_key.error().render();
    publisher_key = *pub_key;
    // Just `www` is served, so the key directories beside it stay out of reach of requests.
    auto started = test_support::Nginx::start({.root = dir.path() / "www", .server = {}, .tls_cert = {}, .tls_key = {}});
    ASSERT_TRUE(started) << started.error().render();
    nginx = std::move(*started);
    // The file holds the same bytes that check() passes by default. The signature covers these
    // bytes, so changing kCode in one place changes both.
    test_support::write_file(dir.path() / "code.mjs", kCode);
    auto signature = test_support::sign_file(publisher_key, dir.path() / "code.mjs");
    ASSERT_TRUE(signature) << signature.error().render();
    code_signature = *signature;
  }

  // Id, name and url are the same for every publisher made here; the key is what tells two of them
  // apart.
  Publisher publisher(std::string key) const { return {"acme", "Acme", "https://acme.test", std::move(key)}; }
  // The key travels as base64 of the whole PEM text, not of the raw key bytes.
  Publisher signer() const { return publisher(codec::base64_encode(publisher_key.public_pem)); }

  // Replaces the served registry and signs it with the given key, so a test can publish again and
  // again under one address. `ahead` grows with each call, so no two publishes in a test pass the
  // same value.
  void publish(const std::string& registry, const test_support::SigningKey& key) {
    auto published = test_support::publish_signed(dir.path() / "www" / "registry.json5", registry, key, ++ahead);
    ASSERT_TRUE(published) << published.error().render();
  }

  // The registry is expected to be signed by the content key, whichever key publish() was given. A
  // mismatch between the two is how a test gets a registry that is refused.
  trust::RegistrySource source(std::string base) const {
    return {base + "/registry.json5", base + "/registry.json5.signature", content_key.public_pem, {}};
  }

  // Runs the whole decision against nginx and waits for it. The code defaults to the text that was
  // signed, so a test passes its own just to make the signature fail.
  Result<trust::TrustOutcome> check(std::optional<Publisher> who, std::optional<std::string> signature,
                                    std::string code = kCode) {
    return runtime::test::block_on(rt.rt(), trust::check_code_trust(std::move(code), std::move(who),
                                                                    std::move(signature), source(nginx->url(""))));
  }

  static constexpr const char* kCode = "export default { name: 'signed' };\n";
  runtime::test::CurrentRuntime rt{2};
  // Declared before the server, so it is destroyed after it: nginx stops before the directory it
  // serves is removed.
  test_support::TempDir dir;
  std::unique_ptr<test_support::Nginx> nginx;
  // Signs the registry, while publisher_key signs the extension's code. Keeping them apart lets a
  // test break one signature and leave the other good.
  test_support::SigningKey content_key;
  test_support::SigningKey publisher_key;
  std::string code_signature;
  int ahead = 0;
};

// Builds one JSON5 entry by joining text with no escaping, so the values may not hold a single
// quote or a backslash; base64 has neither. Name and url are fixed and differ from those of
// publisher(), so a match cannot rest on them.
std::string entry(const std::string& id, const Publisher& p, const std::string& name, const std::string& signature) {
  return "{entryId: '" + id + "', publisher: {id: '" + p.id + "', name: 'n', url: 'u', publicKey: '" + p.publicKey +
         "'}, extension: {name: '" + name + "', codeSignature: '" + signature + "'}}";
}

TEST_F(CodeTrust, WithoutPublisherOrSignatureNothingIsFetched) {
  // Answers every request with an error and records it. Had the check asked for the registry, the
  // request would show in the list compared at the end.
  test_support::ScriptedServer silent{"HTTP/1.1 500 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  auto no_publisher = runtime::test::block_on(
      rt.rt(), trust::check_code_trust(kCode, std::nullopt, code_signature, source(silent.url(""))));
  ASSERT_TRUE(no_publisher) << no_publisher.error().render();
  EXPECT_EQ(*no_publisher, trust::TrustOutcome(trust::outcome::NotVerified{trust::NotVerifiedReason::NoPublisher}));
  auto no_signature = runtime::test::block_on(
      rt.rt(), trust::check_code_trust(kCode, signer(), std::nullopt, source(silent.url(""))));
  ASSERT_TRUE(no_signature) << no_signature.error().render();
  EXPECT_EQ(*no_signature,
            trust::TrustOutcome(trust::outcome::NotVerified{trust::NotVerifiedReason::NoCodeSignature}));
  // One look covers both calls: a missing publisher and a missing signature are each settled
  // before any request.
  EXPECT_TRUE(silent.requests().empty());
}

TEST_F(CodeTrust, TheRegistryDecidesForCodeWhoseSignatureVerifies) {
  const Publisher me = signer();
  // Has the same id and name as `me` but a different key, so an entry under it shows that the id
  // alone does not match.
  const Publisher other = publisher(codec::base64_encode(content_key.public_pem));
  struct Case {
    std::string what;
    std::string registry;
    trust::TrustOutcome expected;
  };
  // Shares nothing with `me` but the key, so a publisher is trusted by key, whatever id, name and
  // url the registry gives.
  const std::string trusted_me = "{id: 'x', name: 'Other name', url: 'v', publicKey: '" + me.publicKey + "'}";
  // In the first row the publisher's trust wins although the entry's signature is wrong. In the
  // second, entry `a` has the right signature but another key and is passed over; `b` and `c` both
  // match, and the earlier one gives its name. The last row has the right key with a signature
  // that isn't this code's, so it doesn't count.
  for (const Case& c : std::vector<Case>{
           {"trusted publisher whatever the entries say",
            "{trustedPublishers: [" + trusted_me + "], trustedExtensions: [" + entry("e", me, "other", "nope") + "]}",
            trust::outcome::TrustedPublisher{}},
           {"the first of two matching entries",
            "{trustedPublishers: [], trustedExtensions: [" + entry("a", other, "wrong-key", code_signature) + ", " +
                entry("b", me, "first", code_signature) + ", " + entry("c", me, "second", code_signature) + "]}",
            trust::outcome::TrustedEntry{"first"}},
           {"empty lists",
            "{trustedPublishers: [], trustedExtensions: []}",
            trust::outcome::NotVerified{trust::NotVerifiedReason::NotInRegistry}},
           {"an entry for other code",
            "{trustedPublishers: [], trustedExtensions: [" + entry("e", me, "x", "c2lnbmF0dXJl") + "]}",
            trust::outcome::NotVerified{trust::NotVerifiedReason::NotInRegistry}}}) {
    publish(c.registry, content_key);
    auto decided = check(me, code_signature);
    ASSERT_TRUE(decided) << c.what << ": " << decided.error().render();
    EXPECT_EQ(*decided, c.expected) << c.what;
  }
  // Other code under the same signature.
  publish("{trustedPublishers: [" + trusted_me + "], trustedExtensions: []}", content_key);
  // The publisher is trusted here, yet the outcome is BadSignature: trust in the key does not help
  // code that the signature does not cover. It is an outcome and not an error, since the check
  // itself ran to its end.
  auto bad = check(me, code_signature, "export default {};\n");
  ASSERT_TRUE(bad) << bad.error().render();
  EXPECT_EQ(*bad, trust::TrustOutcome(trust::outcome::NotVerified{trust::NotVerifiedReason::BadSignature}));
}

TEST_F(CodeTrust, FailuresNameTheirStep) {
  const test_support::SigningKey stranger = *test_support::make_signing_key(dir.path() / "stranger");
  struct Case {
    std::string what;
    std::string registry;
    bool signed_by_host;
    Publisher who;
    std::string id;
  };
  // Each row breaks one thing and leaves the rest good, so the id points to that step. The first
  // registry is properly signed and fails on its form; the second has a good form and fails on its
  // signature. In the third the publisher's key cannot be used, which is an error and not a
  // BadSignature outcome.
  for (const Case& c : std::vector<Case>{
           {"registry without trusted extensions", "{trustedPublishers: []}", true, signer(),
            "ext-publishing-parse-registry-json5"},
           {"registry signed by another key", "{trustedPublishers: [], trustedExtensions: []}", false, signer(),
            "ext-publishing-fetch-registry"},
           {"publisher key that is no key", "{trustedPublishers: [], trustedExtensions: []}", true,
            publisher("bm90IGEga2V5"), "ext-publishing-validate-extension-signature"}}) {
    publish(c.registry, c.signed_by_host ? content_key : stranger);
    auto decided = check(c.who, code_signature);
    ASSERT_FALSE(decided) << c.what;
    EXPECT_EQ(decided.error().message(), c.id) << c.what << ": " << decided.error().render();
  }
  // A host that cannot be reached fails even code whose signature is bad.
  const std::string down = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  // The code does not match the signature, which would give BadSignature if the host answered. An
  // error instead shows that the registry has to be obtained before the code's signature may
  // decide.
  auto unreachable = runtime::test::block_on(
      rt.rt(), trust::check_code_trust("other code", signer(), code_signature, source(down)));
  ASSERT_FALSE(unreachable);
  // The id names the signature file's fetch, not that of the registry itself, although both
  // addresses are down.
  EXPECT_EQ(unreachable.error().message(), "ext-publishing-fetch-registry-signature") << unreachable.error().render();
}

}  // namespace
}  // namespace quenlo::features::ext::management
