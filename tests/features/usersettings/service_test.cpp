// The service: built once from what the setup hook registered, sharing the
// shortcut cells and reading the API secret through the store.
#include "features/usersettings/service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "features/usersettings/usersettings_support.hpp"

namespace quenlo::features::usersettings::test {
namespace {

using service::Service;

// Keeps its own pointers to the states it registers, so a test can change a cell from outside the
// service and see whether the service notices.
class ServiceTest : public UserSettingsFixture {
 protected:
  // Has to run before Service::create. The death tests below leave out parts of it on purpose.
  void register_states() {
    app_.manage(std::make_shared<Storage>(store_));
    app_.manage(toggle_state_);
    app_.manage(popover_state_);
    app_.manage(main_window_state_);
  }

  // app_ finds a state by its type, so each shortcut has a RuntimeState type of its own.
  std::shared_ptr<toggle_main_window_always_on_top_shortcut::RuntimeState> toggle_state_ =
      std::make_shared<toggle_main_window_always_on_top_shortcut::RuntimeState>();
  std::shared_ptr<show_popover_shortcut::RuntimeState> popover_state_ =
      std::make_shared<show_popover_shortcut::RuntimeState>();
  std::shared_ptr<show_main_window_shortcut::RuntimeState> main_window_state_ =
      std::make_shared<show_main_window_shortcut::RuntimeState>();
};

TEST_F(ServiceTest, MembersShareTheRegisteredShortcutCells) {
  register_states();
  // create() does not register what it builds. Until manage() is called, try_managed() answers
  // null.
  EXPECT_EQ(Service::try_managed(app_), nullptr);
  auto service = Service::create(app_);
  ASSERT_TRUE(app_.manage(service));
  EXPECT_EQ(Service::try_managed(app_), service);

  // All empty at first; a change through either side is seen by the other.
  EXPECT_FALSE(service->show_main_window_shortcut().state.get());
  EXPECT_FALSE(service->show_popover_shortcut().state.get());
  EXPECT_FALSE(service->toggle_main_window_always_on_top_shortcut().state.get());
  popover_state_->replace(RegisteredShortcut{"Ctrl+Shift+P", 7});
  EXPECT_EQ(service->show_popover_shortcut().state.get(), (RegisteredShortcut{"Ctrl+Shift+P", 7}));
  EXPECT_FALSE(service->show_main_window_shortcut().state.get());
  // replace() returns the value it displaced, which is empty on this first change.
  auto previous = service->toggle_main_window_always_on_top_shortcut().state.replace(RegisteredShortcut{"Alt+T", 9});
  EXPECT_FALSE(previous);
  EXPECT_EQ(toggle_state_->get(), (RegisteredShortcut{"Alt+T", 9}));
  EXPECT_FALSE(main_window_state_->get());
}

TEST_F(ServiceTest, ReadsTheApiSecretThroughTheStore) {
  register_states();
  auto service = Service::create(app_);
  // init() is what puts a secret into the fresh store; the next line reads it back from the raw
  // row.
  ASSERT_TRUE(run(store_.init()).value());
  const std::string stored = json::parse(raw("embedded_webserver_api_secret").value()).at("secret");
  EXPECT_EQ(as_json(run(service->get_embedded_webserver_api_secret())), stored);

  // A replaced secret is seen by the next call, so the service must not keep a copy of the first
  // one.
  ASSERT_TRUE(run(store_.set_embedded_webserver_api_secret("quenlo_replaced")));
  EXPECT_EQ(as_json(run(service->get_embedded_webserver_api_secret())), "quenlo_replaced");

  // The text is 13 characters long. That the field is missing is known at the closing brace, hence
  // column 13.
  put_raw("embedded_webserver_api_secret", R"({"token":"x"})");
  EXPECT_EQ(as_json(run(service->get_embedded_webserver_api_secret())),
            "error: kv-store-get-deserialize key=embedded_webserver_api_secret\n\nCaused by:\n"
            "    missing field `secret` at line 1 column 13");

  // A missing row is an error with its own id and no cause; the getter does not create a new
  // secret.
  ASSERT_TRUE(run(store_.table().remove("embedded_webserver_api_secret")));
  EXPECT_EQ(as_json(run(service->get_embedded_webserver_api_secret())),
            "error: store-get-embedded-webserver-api-secret");
}

TEST_F(ServiceTest, TheWatchDirectoriesAnnouncementCarriesTheStoredFlagThenTheList) {
  register_states();
  auto service = Service::create(app_);
  ASSERT_TRUE(run(store_.init()));
  // Deliberately not in alphabetical order, so that a sorted list would fail the comparison below.
  ASSERT_TRUE(run(store_.set(settings::watch_directories, settings::Texts{"/b", "/a"})));
  ASSERT_TRUE(run(store_.set(settings::enable_watch_directories, true)));
  std::vector<std::string> heard;
  std::mutex m;
  // Must be in place before the emit. The mutex guards the list in case the listener runs on
  // another thread.
  app_.listen(std::string(service::kWatchDirectoriesChangedEvent), [&](const shell::Event& e) {
    std::lock_guard lk(m);
    heard.push_back(e.text.str());
  });
  ASSERT_TRUE(run(service->emit_watch_directories_changed()));
  // Waits for delivery; without it the list could be read before the event arrives.
  app_.flush_listeners();
  std::lock_guard lk(m);
  // Compared as text, so the order of the fields counts as well.
  EXPECT_EQ(heard, std::vector<std::string>{R"({"enabled":true,"directories":["/b","/a"]})"});
}

using ServiceDeathTest = ServiceTest;

// Two states are missing, and the message names the popover's, so that one is looked up before the
// toggle's. The pattern is a regular expression, hence the escaped parentheses.
TEST_F(ServiceDeathTest, BuildingBeforeTheStatesAreRegisteredStops) {
  app_.manage(std::make_shared<Storage>(store_));
  app_.manage(main_window_state_);
  EXPECT_DEATH(Service::create(app_),
               "state\\(\\) called before manage\\(\\) for quenlo::features::usersettings::show_popover_shortcut::"
               "RuntimeState");
}

// With nothing registered by the test, the message names the store: it is looked up ahead of the
// shortcut states.
TEST_F(ServiceDeathTest, BuildingBeforeTheStoreIsRegisteredStops) {
  EXPECT_DEATH(Service::create(app_),
               "state\\(\\) called before manage\\(\\) for quenlo::features::usersettings::storage::Storage");
}

}  // namespace
}  // namespace quenlo::features::usersettings::test
