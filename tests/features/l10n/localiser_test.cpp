/*
 * Checks message lookup in the localiser with bundles whose answers are fixed in the test. Each
 * test places bundles in the fallback or active slot, sets the use-active flag where it matters,
 * and reads texts back through get or get_with_args. Slots and flag are shared between copies of a
 * localiser, which one test relies on. Formatting failures are read from the events tracked by the
 * analytics fixture, so the lookups have to come before tracked_so_far.
 */
#include "features/l10n/localiser.hpp"

#include <gtest/gtest.h>

#include <map>

#include "features/analytics/analytics_support.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::features::l10n {
namespace {

using analytics::events::Event;
using nlohmann::json;

// Messages by id; a message may report formatting errors with its text.
class FakeBundle final : public Bundle {
 public:
  explicit FakeBundle(std::map<std::string, Formatted, std::less<>> messages) : messages_(std::move(messages)) {}
  std::optional<Formatted> format(std::string_view id, const FluentArgs&) const override {
    auto it = messages_.find(id);
    // Nothing at all means the id is unknown here, which lets the localiser try further; a message
    // with errors still counts as found.
    if (it == messages_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Formatted, std::less<>> messages_;
};

std::shared_ptr<const Bundle> bundle(std::map<std::string, Bundle::Formatted, std::less<>> messages) {
  return std::make_shared<const FakeBundle>(std::move(messages));
}

// A fresh localiser is made for each test, so no bundle or flag carries over from one to the next.
class LocaliserTest : public analytics::test::AnalyticsFixture {
 protected:
  service::kv_store::KvDatabase db{"/nonexistent/stores.db", false,
                                   {service::sql::encryption_key::DatabaseEncryptionKey(),
                                    std::make_shared<service::secure_storage::SecureStorage>(
                                        std::make_shared<platform::MemorySecretStore>()),
                                    {}}};
  // Declared after db, from which it is created. The result is unwrapped at once, so creation has
  // to succeed with the path given above.
  Localiser localiser = Localiser::create(app_, db, "l10n").value();
};

// The id itself is the last answer, with or without arguments, and a missing message is not
// tracked as an error.
TEST_F(LocaliserTest, WithoutBundlesEveryLookupAnswersTheId) {
  EXPECT_FALSE(localiser.use_active());
  EXPECT_EQ(localiser.get("app_window_title_main"), "app_window_title_main");
  EXPECT_EQ(localiser.get_with_args("app_notification_done", {{"count", 3.0}}), "app_notification_done");
  EXPECT_EQ(localiser.frontend_snapshot().value(), std::nullopt);
  EXPECT_TRUE(tracked_so_far().empty());
}

TEST_F(LocaliserTest, LookupOrderFollowsTheUseActiveFlag) {
  // One id is in both bundles and one only in the fallback, so each answer below shows which slot
  // it came from.
  ASSERT_TRUE(localiser.replace_locked_value(BundleSlot::Fallback, bundle({{"both", {"fallback both", {}}},
                                                                           {"fallback_only", {"fallback only", {}}}})));
  ASSERT_TRUE(localiser.replace_locked_value(BundleSlot::Active, bundle({{"both", {"active both", {}}}})));

  // An active bundle is never consulted while the flag is off.
  EXPECT_EQ(localiser.get("both"), "fallback both");
  localiser.set_use_active(true);
  EXPECT_EQ(localiser.get("both"), "active both");
  EXPECT_EQ(localiser.get("fallback_only"), "fallback only");
  EXPECT_EQ(localiser.get("neither"), "neither");

  // The default locale chosen: no active bundle, lookups fall through.
  ASSERT_TRUE(localiser.replace_locked_value(BundleSlot::Active, nullptr));
  // The flag is still on here; the empty slot alone sends the lookup to the fallback.
  EXPECT_EQ(localiser.get("both"), "fallback both");
}

TEST_F(LocaliserTest, ReplacingABundleReleasesTheOldOneWhileCopiesShareTheState) {
  std::shared_ptr<const Bundle> first = bundle({{"m", {"one", {}}}});
  // The weak pointer watches without owning. Moving first into the slot then leaves the localiser
  // as the only owner, so expiry shows that the slot let go.
  std::weak_ptr<const Bundle> watch = first;
  ASSERT_TRUE(localiser.replace_locked_value(BundleSlot::Fallback, std::move(first)));
  // The copy is const and can still replace bundles and set the flag, because both act on the
  // shared state and not on the copy's own members.
  const Localiser copy = localiser;
  ASSERT_TRUE(copy.replace_locked_value(BundleSlot::Fallback, bundle({{"m", {"two", {}}}})));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(localiser.get("m"), "two");
  copy.set_use_active(true);
  EXPECT_TRUE(localiser.use_active());
}

TEST_F(LocaliserTest, AFormattingFailureIsReportedAndTheTextStillReturned) {
  // The message carries an error beside its text, so each successful lookup also has something to
  // report.
  ASSERT_TRUE(localiser.replace_locked_value(
      BundleSlot::Fallback, bundle({{"greeting", {"Hello {$name}", {"unknown variable: $name"}}}})));
  EXPECT_EQ(localiser.get("greeting"), "Hello {$name}");
  EXPECT_EQ(localiser.get_with_args("greeting", {{"count", 2.0}, {"place", std::string("here")}}), "Hello {$name}");

  auto events = tracked_so_far();
  ASSERT_EQ(events.size(), 2u);
  // One entry per lookup above: get passes no arguments, giving an empty array, and get_with_args
  // gives the two names. The values 2.0 and "here" stay out of the payload.
  const json expected_names[] = {json::array(), json{"count", "place"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* e = events[i].get_if<analytics::events::NonFatalError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "l10n-format-pattern-error");
    EXPECT_EQ(e->causes, std::vector<std::string>{"format-errors [\"unknown variable: $name\"]"});
    EXPECT_EQ(e->payload, (json{{"key", "greeting"}, {"arg_names", expected_names[i]}}));
  }
}

// The table name differs from the accepted "l10n" only in its capital letter. The chain runs from
// the outer step to the cause, which repeats the refused name.
TEST_F(LocaliserTest, ARefusedTableNameFailsTheCreation) {
  auto refused = Localiser::create(app_, db, "L10n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"l10n-store-init", "kv-store-invalid-table-name L10n"}));
}

}  // namespace
}  // namespace quenlo::features::l10n
