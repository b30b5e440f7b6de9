// The about store against nginx serving a signed licences file, the about
// section as the About view gets it, and saving the licences text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "codec/codec.hpp"
#include "features/about/commands.hpp"
#include "features/about/storage.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "service/http/support/servers.hpp"
#include "shell/dialogs.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/failure.hpp"

namespace quenlo::features::about {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using analytics::test::errors_of;
namespace rcm = remote_config_manifest;
using ::testing::HasSubstr;

// A template may hold the placeholder more than once or not at all, and an opening without its
// closing brace is left as plain text.
TEST(PlatformUrl, ReplacesEveryPlaceholderAndLeavesOtherTemplatesAlone) {
  EXPECT_EQ(storage::platform_url("https://h/{platform}/licences/{platform}-v1.md"),
            "https://h/linux-x64/licences/linux-x64-v1.md");
  EXPECT_EQ(storage::platform_url("https://h/licences/v1.md"), "https://h/licences/v1.md");
  EXPECT_EQ(storage::platform_url("{platform"), "{platform");
}

// The value, or nothing for a failure.
template <class T>
std::optional<T> answer(Result<T> r) {
  // Folding a failure into nullopt lets a test tell three outcomes of a refresh apart in one
  // comparison: true for a new text stored, false for a refresh that kept the text, nothing for an
  // error.
  if (!r) return std::nullopt;
  return std::move(*r);
}

constexpr std::string_view kFallbackId = "remote-config-refresh-fallback-error";

// Gives each test a fresh signing key, an nginx over a temporary directory and an about store
// whose templates point at that server. The server has to be running before use_templates can ask
// it for a URL. A fatal assertion in SetUp keeps the test body from running on a half-built
// fixture.
class AboutStore : public rcm::test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto made = test_support::make_signing_key(keys.path());
    ASSERT_TRUE(made) << made.error().render();
    key = *made;
    auto started = test_support::Nginx::start(
        {.root = files.path(),
         .server = "location = /unmodified/linux-x64-v1.md.signature { return 304; }\n",
         .tls_cert = {},
         .tls_key = {}});
    ASSERT_TRUE(started) << started.error().render();
    nginx = std::move(*started);
    config->remote_configs_signing_public_key = key.public_pem;
    use_templates(nginx->url("/licences/{platform}-v1.md"));
  }

  // The store is built anew for the changed templates, but over the same database, so a copy
  // stored before the call is still there afterwards. The signature is looked for at the
  // document's URL with ".signature" added. The assertion inside needs a void return type.
  void use_templates(const std::string& document) {
    config->about.licences_url_template = document;
    config->about.licences_signature_url_template = document + ".signature";
    about.emplace(storage::Storage::create(app_, db, "about", store, *config).value());
    ASSERT_TRUE(block_on(about->init_table()));
  }

  // Writes the text and its signature under the name that the {platform} template expands to,
  // signed with the fixture's key unless another signer is given. The rising number sets each
  // publication apart: the same text published twice keeps its signature but is expected to get a
  // new ETag.
  std::string publish(const std::string& text, const test_support::SigningKey* signer = nullptr) {
    auto signature = test_support::publish_signed(files.path() / "licences/linux-x64-v1.md", text,
                                                  signer ? *signer : key, ++published_);
    EXPECT_TRUE(signature) << signature.error().render();
    return signature.value_or("");
  }

  // Reads the table from the database file rather than through the store under test. The values
  // are JSON texts, which is why the tests compare them with dump().
  std::map<std::string, std::string> rows() { return sql_test::kv_rows(db_path, passphrase(), "about", dir); }

  Result<bool> refresh() { return block_on(storage::Storage::refresh_licences_markdown(*about)); }

  // Writes the text alone, without a signature or an ETag, so a test can start from a stored copy
  // that did not come from a refresh.
  void store_copy(const std::string& text) {
    ASSERT_TRUE(block_on(about->table().set(std::string(storage::kLicencesMarkdownKey), text)));
  }

  test_support::TempDir keys;
  test_support::TempDir files;
  test_support::SigningKey key;
  // Declared after files, so it is destroyed first and the server is gone before the directory it
  // serves is removed.
  std::unique_ptr<test_support::Nginx> nginx;
  std::optional<storage::Storage> about;
  int published_ = 0;
};

TEST_F(AboutStore, OfflineOnAFirstStartTheRefreshFailsSilentlyAndNothingIsStored) {
  use_templates("http://127.0.0.1:1/licences/{platform}-v1.md");
  // The signature is asked for before the document, so its failure is the one reported. With no
  // stored copy to fall back on, the refresh itself fails and no fallback event is tracked.
  EXPECT_THAT(test_support::failure_text(refresh()), HasSubstr("remote-config-fetch-signature"));
  EXPECT_TRUE(errors_of(tracked_so_far(), kFallbackId).empty());
  auto text = block_on(about->get_licences_markdown());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "about-store-get-licences-markdown-error: key=licences_markdown");
}

TEST_F(AboutStore, AStoredCopyWithTheHostDownGivesOneFallbackNamingTheSignature) {
  store_copy("# old");
  use_templates("http://127.0.0.1:1/licences/{platform}-v1.md");
  // The same unreachable host is no error here: a stored copy exists, so the refresh answers false
  // and the failure goes to analytics instead.
  EXPECT_EQ(answer(refresh()), std::optional<bool>(false));
  const auto fallbacks = errors_of(tracked_so_far(), kFallbackId);
  ASSERT_EQ(fallbacks.size(), 1u);
  ASSERT_TRUE(fallbacks[0].payload);
  EXPECT_EQ(fallbacks[0].payload->value("config_name", ""), "about_licences_markdown");
  EXPECT_EQ(fallbacks[0].payload->value("signature_url", ""), "http://127.0.0.1:1/licences/linux-x64-v1.md.signature");
  // Only the URL of the step that failed is in the payload. The signature could not be fetched, so
  // the document's URL is left out; a failed verification gives the reverse.
  EXPECT_FALSE(fallbacks[0].payload->contains("config_url"));
  EXPECT_EQ(answer(block_on(about->get_licences_markdown())), std::optional<std::string>("# old"));
}

TEST_F(AboutStore, ANewTextIsStoredThenANewETagAloneChangesOnlyTheETag) {
  // The carriage return and the two-byte character would show up any conversion of line ends or
  // encoding on the way to the table.
  const std::string text = "# Licences\r\n\xc3\xa9 exact bytes";
  const std::string signature = publish(text);
  EXPECT_EQ(answer(refresh()), std::optional<bool>(true));
  auto first = rows();
  EXPECT_EQ(first.at("licences_markdown"), json(text).dump());
  EXPECT_EQ(first.at("licences_markdown_signature"), json(signature).dump());
  ASSERT_TRUE(first.contains("licences_markdown_signature_etag"));

  // The same bytes signed again: the same signature under a new ETag.
  EXPECT_EQ(publish(text), signature);
  // False although a row is written: the answer tells whether the text changed, not whether the
  // table did.
  EXPECT_EQ(answer(refresh()), std::optional<bool>(false));
  auto second = rows();
  EXPECT_NE(second.at("licences_markdown_signature_etag"), first.at("licences_markdown_signature_etag"));
  // With the ETag taken out of both maps, equality proves that the text and signature rows were
  // left alone and that no other row appeared.
  second.erase("licences_markdown_signature_etag");
  first.erase("licences_markdown_signature_etag");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(errors_of(tracked_so_far(), kFallbackId).empty());
}

TEST_F(AboutStore, NotModifiedWritesNothing) {
  store_copy("# old");
  use_templates(nginx->url("/unmodified/{platform}-v1.md"));
  const auto before = rows();
  EXPECT_EQ(answer(refresh()), std::optional<bool>(false));
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(rows().contains("licences_markdown_signature_etag"));
}

TEST_F(AboutStore, AFailedVerificationKeepsTheStoredEntriesAndNamesTheDocument) {
  publish("# first");
  ASSERT_EQ(answer(refresh()), std::optional<bool>(true));
  const auto before = rows();
  fs::create_directories(keys.path() / "other");
  auto other = test_support::make_signing_key(keys.path() / "other");
  ASSERT_TRUE(other);
  // The document and its signature match each other, but the signature comes from a key other than
  // the one in the config. The earlier text, signature and ETag must all survive.
  publish("# forged", &*other);
  EXPECT_EQ(answer(refresh()), std::optional<bool>(false));
  EXPECT_EQ(rows(), before);
  const auto fallbacks = errors_of(tracked_so_far(), kFallbackId);
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].payload->value("config_url", ""), nginx->url("/licences/linux-x64-v1.md"));
  EXPECT_FALSE(fallbacks[0].payload->contains("signature_url"));
}

TEST_F(AboutStore, TheAboutSectionComesFromTheManifestWithHiddenItemsLeftOut) {
  auto missing = block_on(commands::get_config(std::make_shared<storage::Storage>(*about)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "remote-config-manifest-not-found key=remote_config_manifest");

  rcm::AboutRemoteConfig section;
  // Three values of include_in_about are covered: false hides the item, while an absent value and
  // true both keep it, so "a" disappears and the order of the other two is unchanged.
  section.items = {
      rcm::about_item::Url{.id = "a", .title = "A", .url_title = "a.test", .url = "https://a.test",
                           .include_in_app_menu_help = std::nullopt, .include_in_primary_menu = std::nullopt,
                           .include_in_about = false},
      rcm::about_item::Text{.id = std::nullopt, .title = "T", .text = "text", .include_in_about = std::nullopt},
      rcm::about_item::Url{.id = "c", .title = "C", .url_title = "c.test", .url = "https://c.test",
                           .include_in_app_menu_help = std::nullopt, .include_in_primary_menu = std::nullopt,
                           .include_in_about = true},
  };
  // Both sides are parsed before comparing, so key order and spacing do not matter, but absent
  // optionals must be written as null rather than left out.
  const json items = json::parse(codec::to_json_text(commands::about_view_items(section)))["items"];
  EXPECT_EQ(items, json::parse(R"([
    {"type":"text","id":null,"title":"T","text":"text","include_in_about":null},
    {"type":"url","id":"c","title":"C","url_title":"c.test","url":"https://c.test",
     "include_in_app_menu_help":null,"include_in_primary_menu":null,"include_in_about":true}])"));
}

class SaveLicences : public AboutStore {
 protected:
  // Without a markdown argument the command saves the stored text, and without a name it proposes
  // the default file name. The answer is true for a written file and false for a cancelled dialog.
  Result<bool> save(std::optional<std::string> markdown, std::optional<std::string> name) {
    return block_on(commands::save_licences_markdown(std::move(markdown), std::move(name),
                                                     std::make_shared<storage::Storage>(*about),
                                                     shell.state().get<shell::Dialogs>()));
  }
  shell::headless::HeadlessApp shell{rt_, {.ipc = false}};
  test_support::TempDir out;
};

TEST_F(SaveLicences, WritesTheChosenFileExactlyAndACancelWritesNothing) {
  const fs::path target = out.path() / "saved.md";
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the save. Being longer than the new text, it would leave a tail behind if the file were
  // not truncated.
  std::ofstream(target) << "longer old content";
  shell.queue_save_file_answer(target.string());
  // An empty string is a text in its own right, not a missing one: nothing is stored yet, so
  // falling back to the store would have failed here. The file ends up with zero bytes.
  EXPECT_EQ(answer(save(std::string(""), std::nullopt)), std::optional<bool>(true));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(shell.save_file_requests(), std::vector<std::string>{"quenlo-open-source-licences.md"});

  store_copy("# stored\n");
  shell.queue_save_file_answer(target.string());
  EXPECT_EQ(answer(save(std::nullopt, std::string("mine.md"))), std::optional<bool>(true));
  EXPECT_EQ(test_support::read_file(target), "# stored\n");
  EXPECT_EQ(shell.save_file_requests().back(), "mine.md");

  // The user cancels.
  const fs::path untouched = out.path() / "never.md";
  // The queued nullopt plays the cancelled dialog; the command reports it as false, not as an
  // error.
  shell.queue_save_file_answer(std::nullopt);
  EXPECT_EQ(answer(save(std::string("x"), std::nullopt)), std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(untouched));
  EXPECT_EQ(fs::directory_iterator(out.path())->path(), target);

  // The parent directory does not exist and the save does not create it, so the write fails with
  // an error that carries the full path.
  shell.queue_save_file_answer((out.path() / "missing-dir" / "f.md").string());
  auto failed = save(std::string("x"), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "about-save-licences-markdown-write path=" + (out.path() / "missing-dir/f.md").string());
}

TEST_F(SaveLicences, WithNothingStoredItRejectsBeforeAnyDialog) {
  auto rejected = save(std::nullopt, std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "about-store-get-licences-markdown-error: key=licences_markdown");
  // The stored text is read before the user is asked for a place, so no answer has to be queued
  // for this case.
  EXPECT_TRUE(shell.save_file_requests().empty());
}

}  // namespace
}  // namespace quenlo::features::about
