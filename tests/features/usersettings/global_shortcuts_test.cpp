// The global shortcuts of the settings: replacing one action's shortcut with
// rollback on a service whose refusals the test chooses, the set and get
// commands over a real store, and the registration of stored shortcuts at start.
#include "features/usersettings/global_shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "features/usersettings/service.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "platform/global_shortcuts.hpp"

namespace quenlo::features::usersettings::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Holds what it was asked to, refuses the texts the test names, and keeps
// the calls made of it.
class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  // The names are matched against shortcut.text(), so they take the canonical spelling: "Ctrl+L"
  // refuses a shortcut, "ctrl+l" would match nothing.
  std::set<std::string> refuse_register;
  std::set<std::string> refuse_unregister;

  Result<void> register_shortcut(const platform::Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    // Recorded before the decision, so a refused attempt shows up in calls() as well.
    calls_.push_back("register " + shortcut.text());
    // A text that is already held is refused too. A caller that registers the same shortcut twice
    // therefore fails, and hold() can play another owner of the keys.
    if (refuse_register.contains(shortcut.text()) || held_.contains(shortcut.text()))
      return fail("refused " + shortcut.text());
    held_.insert(shortcut.text());
    return {};
  }
  Result<void> unregister_shortcut(const platform::Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + shortcut.text());
    // Returns before the erase, so a shortcut the service cannot let go of stays in held().
    if (refuse_unregister.contains(shortcut.text())) return fail("cannot let go of " + shortcut.text());
    // Erasing a text that is not held still succeeds. An unneeded unregister shows up in calls(),
    // not as an error.
    held_.erase(shortcut.text());
    return {};
  }
  void stop() override {}

  Strings calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::string> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Puts a shortcut in place without recording a call, so calls() lists just what the code under
  // test asked for.
  void hold(const std::string& text) {
    std::lock_guard lock(mutex_);
    held_.insert(text);
  }

 private:
  std::mutex mutex_;
  Strings calls_;
  std::set<std::string> held_;
};

// For texts known to parse: the result is unwrapped without a check. Texts that should fail go to
// parse_registered_shortcut directly.
RegisteredShortcut shortcut(const char* text) { return parse_registered_shortcut(text, "test-parse").value(); }

TEST(ParseRegisteredShortcut, GivesTheCanonicalTextAndIdOrFailsUnderTheParseId) {
  EXPECT_EQ(shortcut("cmdorctrl+alt+arrowup").text, "Ctrl+Alt+Up");
  // Control is read as Ctrl, Option as Alt and KeyK as K, so both spellings come to equal values.
  EXPECT_EQ(shortcut("ctrl+alt+k"), shortcut("Control+Option+KeyK"));
  auto refused = parse_registered_shortcut("Ctrl+Foo", "show-popover-shortcut-parse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "show-popover-shortcut-parse\n\nCaused by:\n    shortcut `Ctrl+Foo`: unknown key `Foo`");
}

// One row of the table: the state before, the shortcut wanted, the refusals, and then the expected
// calls, state and error. The last member has an initializer, so rows may leave it out.
struct UpdateCase {
  const char* name;
  std::optional<RegisteredShortcut> old;
  std::optional<RegisteredShortcut> next;
  std::set<std::string> refuse_register;
  std::set<std::string> refuse_unregister;
  Strings calls;
  std::optional<RegisteredShortcut> after;  // the runtime state afterwards
  std::string error;                        // empty: success
  // What the service holds afterwards, when it is not what the state names.
  std::optional<std::set<std::string>> held{};
};

class UpdateGlobalShortcut : public ::testing::TestWithParam<UpdateCase> {
 protected:
  sql_test::TestRuntime rt_{1};
};

TEST_P(UpdateGlobalShortcut, ChangesTheServiceAndTheStateTogether) {
  const UpdateCase& c = GetParam();
  auto fake = std::make_shared<FakeShortcuts>();
  // Service and state have to agree before the update starts. The text goes through the parser so
  // that the fake holds the service's spelling: the row that starts from "ctrl+k" holds "Ctrl+K",
  // which is what an unregister would name.
  if (c.old) fake->hold(platform::parse_shortcut(c.old->text).value().text());
  fake->refuse_register = c.refuse_register;
  fake->refuse_unregister = c.refuse_unregister;
  // The name before :: is looked up among namespaces and types alone, so the helper function
  // shortcut() above does not get in the way.
  shortcut::RuntimeCell state;
  state.replace(c.old);
  Result<void> done = rt_.run(service::update_global_shortcut(fake, state, c.next, "reg-id", "unreg-id"));
  // Success is turned into the empty text, so one comparison covers both outcomes and prints the
  // error when an update fails unexpectedly.
  EXPECT_EQ(done ? std::string() : done.error().render(), c.error);
  EXPECT_EQ(fake->calls(), c.calls);
  EXPECT_EQ(state.get(), c.after);
  // The service holds what the state names.
  std::set<std::string> expected_held;
  if (c.after) expected_held.insert(c.after->text);
  // By default the service must hold exactly the shortcut in c.after, or nothing when that is
  // empty. A row overrides this when the two are meant to differ, as after a failed rollback.
  EXPECT_EQ(fake->held(), c.held.value_or(expected_held));
}

const RegisteredShortcut K = shortcut("Ctrl+K");
const RegisteredShortcut L = shortcut("Ctrl+L");
// Built by hand, because the parser would turn the text into "Ctrl+K". It takes its id from K and
// so must be defined after it: globals of one source file are initialized in order.
const RegisteredShortcut K_other_text{"ctrl+k", K.id};

// An equal id causes no calls, but the state still takes the new text. In a replacement the new
// shortcut is registered first, so a refusal leaves the old one working. When the old one cannot
// be released, the new one is taken back: Ctrl+L is registered, Ctrl+K refuses to go, Ctrl+L is
// unregistered and the state stays at Ctrl+K. If that rollback fails too, the service holds both
// while the state names Ctrl+K, and the error carries both causes.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateGlobalShortcut,
    ::testing::Values(
        UpdateCase{"none_to_none", std::nullopt, std::nullopt, {}, {}, {}, std::nullopt, ""},
        UpdateCase{"none_to_some", std::nullopt, L, {}, {}, {"register Ctrl+L"}, L, ""},
        UpdateCase{"some_to_none", K, std::nullopt, {}, {}, {"unregister Ctrl+K"}, std::nullopt, ""},
        UpdateCase{"same_id_other_text", K_other_text, K, {}, {}, {}, K, ""},
        UpdateCase{"same_text", K, K, {}, {}, {}, K, ""},
        UpdateCase{"replaced_new_first", K, L, {}, {}, {"register Ctrl+L", "unregister Ctrl+K"}, L, ""},
        UpdateCase{"register_refused_keeps_the_old",
                   K, L, {"Ctrl+L"}, {}, {"register Ctrl+L"}, K,
                   "reg-id\n\nCaused by:\n    refused Ctrl+L"},
        UpdateCase{"old_stuck_rollback_passes",
                   K, L, {}, {"Ctrl+K"}, {"register Ctrl+L", "unregister Ctrl+K", "unregister Ctrl+L"}, K,
                   "usersettings-global-shortcut-update-unregister-old-error: unreg-id\n\nCaused by:\n    cannot let "
                   "go of Ctrl+K"},
        UpdateCase{"old_stuck_rollback_fails",
                   K, L, {}, {"Ctrl+K", "Ctrl+L"}, {"register Ctrl+L", "unregister Ctrl+K", "unregister Ctrl+L"}, K,
                   "usersettings-global-shortcut-update-unregister-old-error: unreg-id\n\nCaused by:\n    cannot let "
                   "go of Ctrl+K; rollback-error: unreg-id\n\nCaused by:\n    cannot let go of Ctrl+L",
                   std::set<std::string>{"Ctrl+K", "Ctrl+L"}},
        UpdateCase{"clearing_refused", K, std::nullopt, {}, {"Ctrl+K"}, {"unregister Ctrl+K"}, K,
                   "unreg-id\n\nCaused by:\n    cannot let go of Ctrl+K"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateGlobalShortcutWithoutService, RefusesAsUnavailable) {
  sql_test::TestRuntime rt{1};
  shortcut::RuntimeCell state;
  // A null service is an ordinary error here, given under the register id, and the cell stays
  // empty.
  Result<void> done = rt.run(service::update_global_shortcut(nullptr, state, K, "reg-id", "unreg-id"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().render(),
            "reg-id\n\nCaused by:\n    global-shortcuts-unavailable no global-shortcut service is registered");
  EXPECT_EQ(state.get(), std::nullopt);
}

// The commands and the start-up registration over the service as the setup
// hook builds it, with the fake as the registered global-shortcut service.
class ShortcutCommands : public UserSettingsFixture {
 protected:
  void SetUp() override {
    // Service::create looks up its states in app_ and stops the process when one is missing, so
    // the inputs have to be registered before it runs.
    register_service_inputs();
    app_.manage<platform::GlobalShortcuts>(fake_);
    service_ = service::Service::create(app_);
    app_.manage(service_);
  }
  // as_json gives the value on success and a string starting with "error: " on failure, so the
  // tests compare either outcome with a plain EXPECT_EQ.
  json set_popover(std::optional<std::string> text) {
    return as_json(run(commands::set_show_popover_shortcut(std::move(text), service_)));
  }
  // Reads the store and not the runtime cell, so it can answer a shortcut that was never
  // registered.
  json get_popover() { return as_json(run(commands::get_show_popover_shortcut(std::make_shared<Storage>(store_)))); }

  std::shared_ptr<FakeShortcuts> fake_ = std::make_shared<FakeShortcuts>();
  std::shared_ptr<service::Service> service_;
};

TEST_F(ShortcutCommands, ASetStoresTheCanonicalTextAndClearingStoresNull) {
  // With no row stored the answer is JSON null.
  EXPECT_EQ(get_popover(), nullptr);
  // The blanks and the tab around the text are dropped before parsing, and the answer is the
  // canonical text, not the one passed in.
  EXPECT_EQ(set_popover("  cmdorctrl+alt+arrowup\t"), "Ctrl+Alt+Up");
  EXPECT_EQ(raw("show_popover_shortcut"), "\"Ctrl+Alt+Up\"");
  EXPECT_EQ(get_popover(), "Ctrl+Alt+Up");
  EXPECT_EQ(service_->show_popover_shortcut().state.get(), shortcut("Ctrl+Alt+Up"));
  // Another spelling of the same keys: only the text is stored again.
  EXPECT_EQ(set_popover("Control+Option+Up"), "Ctrl+Alt+Up");
  // The calls add up over the whole test, so a single entry means the second set asked nothing of
  // the service.
  EXPECT_THAT(fake_->calls(), ElementsAre("register Ctrl+Alt+Up"));
  // Blanks, null and no argument all clear.
  EXPECT_EQ(set_popover("   "), nullptr);
  // Clearing writes a JSON null; the row is not removed.
  EXPECT_EQ(raw("show_popover_shortcut"), "null");
  EXPECT_EQ(service_->show_popover_shortcut().state.get(), std::nullopt);
  EXPECT_EQ(set_popover(std::nullopt), nullptr);
  // Two clears but one unregister: the second finds nothing registered.
  EXPECT_THAT(fake_->calls(), ElementsAre("register Ctrl+Alt+Up", "unregister Ctrl+Alt+Up"));
  EXPECT_THAT(reported_ids(), IsEmpty());
}

TEST_F(ShortcutCommands, FailuresStoreNothingAndAreReportedUnderTheUpdateId) {
  // The starting point that each failure below must leave in place, in the store and in the state.
  EXPECT_EQ(set_popover("ctrl+k"), "Ctrl+K");
  // Does not parse: nothing asked of the service.
  EXPECT_EQ(set_popover("Ctrl+K+L"),
            "error: show-popover-shortcut-parse\n\nCaused by:\n    shortcut `Ctrl+K+L` has more than one key");
  // Held by another action already.
  fake_->hold("Ctrl+M");
  EXPECT_EQ(set_popover("ctrl+m"), "error: show-popover-shortcut-register\n\nCaused by:\n    refused Ctrl+M");
  // Clearing whose unregister fails: the unregister id, and the old text stays stored.
  fake_->refuse_unregister = {"Ctrl+K"};
  EXPECT_EQ(set_popover(std::nullopt),
            "error: show-popover-shortcut-unregister\n\nCaused by:\n    cannot let go of Ctrl+K");
  EXPECT_EQ(raw("show_popover_shortcut"), "\"Ctrl+K\"");
  EXPECT_EQ(service_->show_popover_shortcut().state.get(), shortcut("Ctrl+K"));
  // The reports share the command's id, while the answers above carry the id of the step that
  // failed.
  EXPECT_THAT(reported_ids(), ElementsAre("show-popover-shortcut-update-error", "show-popover-shortcut-update-error",
                                          "show-popover-shortcut-update-error"));
}

TEST_F(ShortcutCommands, AFailedStoreKeepsTheRegistrationForThisRun) {
  refuse_writes_of("show_popover_shortcut");
  const json answer = set_popover("ctrl+k");
  ASSERT_TRUE(answer.is_string());
  EXPECT_TRUE(answer.get<std::string>().starts_with("error: kv-store-set")) << answer;
  EXPECT_EQ(raw("show_popover_shortcut"), std::nullopt);
  // Registration comes before the write and is not undone when the write fails, so the state names
  // Ctrl+K although nothing is stored.
  EXPECT_EQ(service_->show_popover_shortcut().state.get(), shortcut("Ctrl+K"));
  EXPECT_THAT(reported_ids(), ElementsAre("show-popover-shortcut-update-error"));
}

// Each stored shortcut is registered on its own: one that does not parse or
// is refused is reported under its init id and the others still register.
TEST_F(ShortcutCommands, StartUpRegistersEachStoredShortcutOnItsOwn) {
  // Written past the setter, so the text is not canonical yet. It is registered as "Ctrl+Alt+M".
  put_raw("show_main_window_shortcut", "\"ctrl+alt+m\"");
  put_raw("show_popover_shortcut", "\"Ctrl+Foo\"");
  put_raw("toggle_main_window_always_on_top_shortcut", "\"Ctrl+Alt+K\"");
  run(service_->init_show_main_window_shortcut());
  run(service_->init_show_popover_shortcut());
  run(service_->init_toggle_main_window_always_on_top_shortcut());
  EXPECT_THAT(fake_->calls(), ElementsAre("register Ctrl+Alt+M", "register Ctrl+Alt+K"));
  EXPECT_EQ(service_->show_main_window_shortcut().state.get(), shortcut("Ctrl+Alt+M"));
  // The failed parse leaves this cell empty, and the shortcut initialized after it is still
  // registered.
  EXPECT_EQ(service_->show_popover_shortcut().state.get(), std::nullopt);
  EXPECT_EQ(service_->toggle_main_window_always_on_top_shortcut().state.get(), shortcut("Ctrl+Alt+K"));
  EXPECT_THAT(reported_ids(), ElementsAre("show-popover-shortcut-init-error"));
  // The getter still answers what is stored.
  EXPECT_EQ(get_popover(), "Ctrl+Foo");
}

TEST_F(ShortcutCommands, StartUpWithNothingStoredRegistersAndReportsNothing) {
  put_raw("show_popover_shortcut", "null");
  // Valid JSON but not a string. Together with the null above and the main window's missing row,
  // this covers three ways of having no shortcut, and none of them counts as an error.
  put_raw("toggle_main_window_always_on_top_shortcut", "42");
  run(service_->init_show_main_window_shortcut());
  run(service_->init_show_popover_shortcut());
  run(service_->init_toggle_main_window_always_on_top_shortcut());
  EXPECT_THAT(fake_->calls(), IsEmpty());
  EXPECT_THAT(reported_ids(), IsEmpty());
}

}  // namespace
}  // namespace quenlo::features::usersettings::test
