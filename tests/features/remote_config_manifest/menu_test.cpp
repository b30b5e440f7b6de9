/*
 * Checks how the about items of a manifest become entries of the primary and help menus. Each case
 * passes one item list through remote_url_menu_entries twice, once per menu kind, and compares the
 * ids, labels and URLs with the expected entries. Labels go through a localiser whose fallback
 * bundle is replaced by a stub that knows a single message, so both the translated label and the
 * plain title are exercised.
 */
#include "features/remote_config_manifest/menu.hpp"

#include <gtest/gtest.h>

#include "features/l10n/localiser.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::remote_config_manifest {
namespace {

using about_item::Text;
using about_item::Url;

class OneMessage final : public l10n::Bundle {
 public:
  std::optional<Formatted> format(std::string_view id, const l10n::FluentArgs&) const override {
    // The item id sits in the middle of the message id, so only an item with id "docs" gets a
    // translation; nullopt for the others leaves them with their own title.
    if (id != "app_menu_remote_item_docs_title") return std::nullopt;
    return Formatted{"Documentation (localised)", {}};
  }
};

Url url(std::optional<std::string> id, std::string title, std::optional<bool> help, std::optional<bool> primary) {
  return Url{std::move(id), title, title + " link", "https://example.test/" + title, help, primary, std::nullopt};
}

struct MenuCase {
  std::string name;
  std::vector<AboutRemoteItem> items;
  std::vector<RemoteUrlMenuEntry> primary;
  std::vector<RemoteUrlMenuEntry> help;
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class MenuEntries : public ::testing::TestWithParam<MenuCase> {
 protected:
  test_support::TestApp app;
  service::kv_store::KvDatabase db{"/nonexistent/stores.db", false,
                                   {service::sql::encryption_key::DatabaseEncryptionKey(),
                                    std::make_shared<service::secure_storage::SecureStorage>(
                                        std::make_shared<platform::MemorySecretStore>()),
                                    {}}};
  // Built from app and db, so it has to stay declared after them: members are initialised in
  // declaration order.
  l10n::Localiser localiser = l10n::Localiser::create(app, db, "l10n").value();
};

TEST_P(MenuEntries, FollowTheFlagsWithIdsFromThePositionInTheWholeList) {
  const MenuCase& c = GetParam();
  // Replaced before either call, since the labels are looked up while the entries are built.
  ASSERT_TRUE(localiser.replace_locked_value(l10n::BundleSlot::Fallback, std::make_shared<OneMessage>()));
  EXPECT_EQ(remote_url_menu_entries(c.items, RemoteUrlMenuKind::Primary, localiser), c.primary);
  EXPECT_EQ(remote_url_menu_entries(c.items, RemoteUrlMenuKind::Help, localiser), c.help);
}

// Ids count from zero over the whole list, including text items and URLs that give no entry. In
// the position 4 case, three texts take 0 to 2 and the skipped URL takes 3, so the last item
// becomes primary_url_4 and help_url_4. An absent flag counts the same as false.
const MenuCase kCases[] = {
    {"Empty", {}, {}, {}},
    {"AbsentOrFalseFlagsGiveNoEntry",
     {url("a", "A", std::nullopt, false), url(std::nullopt, "B", false, std::nullopt)},
     {},
     {}},
    {"TextItemsAdvanceThePosition",
     {Text{std::nullopt, "Note", "text", std::nullopt}, url(std::nullopt, "Site", std::nullopt, true)},
     {{"primary_url_1", "Site", "https://example.test/Site"}},
     {}},
    {"BothMenusFromOneItemAtPosition4",
     {Text{}, Text{}, Text{}, url(std::nullopt, "Skipped", false, false), url(std::nullopt, "Both", true, true)},
     {{"primary_url_4", "Both", "https://example.test/Both"}},
     {{"help_url_4", "Both", "https://example.test/Both"}}},
    {"LabelsFromTheLocaliserOrTheTitle",
     {url("docs", "Docs", true, std::nullopt), url("forum", "Forum", true, std::nullopt)},
     {},
     {{"help_url_0", "Documentation (localised)", "https://example.test/Docs"},
      {"help_url_1", "Forum", "https://example.test/Forum"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MenuEntries, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::features::remote_config_manifest
