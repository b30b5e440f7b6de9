// The shell's own operations as the web UI calls them: the permission check
// first, the handlers of what our pages use, "not found" for the rest, and
// the program's own commands past the check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "runtime/runtime.hpp"
#include "shell/context/context.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::shell {
namespace {

using nlohmann::json;

// text is the reply's JSON text for success and failure alike, so a string arrives with its
// quotes; ok alone tells the two apart.
struct Answer {
  bool ok = false;
  std::string text;
};

// Gives each test its own runtime and headless app, with a context built from the assets the
// program ships.
class FacilityCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current runtime is a global pointer to this fixture's member. TearDown clears it before
    // the member is destroyed, so that it never points at a dead runtime.
    runtime::Runtime::set_current(&rt);
    app.set_context(std::make_shared<const context::ApplicationContext>(
        lib::generated_context::build_application_context(lib::embedded_assets())));
  }
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // Sends one command as a page in the given window would and hands back its reply; without a
  // window named, the call comes from "main".
  Answer call(std::string cmd, json args = json::object(), std::string window = "main") {
    // The reply callback shares ownership of this slot, so it has somewhere valid to write however
    // long the callback is kept. The slot stays empty until a reply arrives.
    auto answer = std::make_shared<std::optional<Answer>>();
    app.dispatch(Invoke{std::move(cmd), InvokeBody::from_json(std::move(args)), std::move(window),
                        Reply([answer](bool ok, const JsonText& value) { *answer = Answer{ok, value.str()}; })});
    // The shell's own operations answer before dispatch returns.
    return answer->value_or(Answer{false, "no answer"});
  }
  // Replies are compared as JSON text, so the expected refusal goes through dump() too, which adds
  // the quotes.
  static std::string refused(const std::string& key) { return json("Command " + key + " not allowed by ACL").dump(); }

  // app is built from rt, so rt must stay declared first: members are constructed in this order
  // and destroyed in reverse.
  runtime::Runtime rt{2};
  headless::HeadlessApp app{rt, {.ipc = false}};
};

TEST_F(FacilityCalls, TheApplicationsNameAndVersionAreThePackageIdentitys) {
  EXPECT_EQ(call("app|name").text, "\"Quenlo\"");
  const Answer version = call("app|version", json::object(), "popover");
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.text, json(QUENLO_TEST_PROJECT_VERSION).dump());
}

TEST_F(FacilityCalls, TheFiveWindowsPassTheCheckForEveryGrantedKeyAnyOtherWindowForNone) {
  const auto& allowed = app.context()->authority.allowed();
  // Pins the number of granted keys, so that a grant added or lost has to be acknowledged here.
  ASSERT_EQ(allowed.size(), 142u);
  for (const auto& [key, grants] : allowed) {
    EXPECT_EQ(call(key, json::object(), "other").text, refused(key)) << key;
    // Asks only that the refusal does not come back. With empty arguments a granted call may still
    // fail for another reason, such as a missing argument or handler.
    for (const char* window : {"main", "settings", "debug_traces", "media_preview", "popover"})
      EXPECT_NE(call(key, json::object(), window).text, refused(key)) << key << " from " << window;
  }
}

TEST_F(FacilityCalls, WhatNoCapabilityGrantsIsRefusedFromEveryWindow) {
  // The last key names no operation at all and gets the same answer as real ones that are not
  // granted, so a refusal does not tell a page which operations exist.
  for (const char* key : {"window|set_size", "window|set_title", "window|set_position", "window|create",
                          "webview|print", "opener|open_path", "os|hostname", "deep-link|unregister",
                          "global-shortcut|register", "autostart|enable", "software-update|feed_url", "nothing|at_all"})
    EXPECT_EQ(call(key).text, refused(key)) << key;
}

TEST_F(FacilityCalls, AGrantedOperationWithoutAHandlerIsNotFound) {
  // These keys pass the check from "main", so the reply is "not found" rather than the refusal
  // text.
  for (const char* key : {"os|arch", "window|is_focused", "notification|notify", "webview|internal_toggle_devtools"}) {
    const Answer a = call(key);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, json("Command " + std::string(key) + " not found").dump());
  }
}

TEST_F(FacilityCalls, TheProgramsOwnCommandsSkipTheCheck) {
  std::vector<std::string> reached;
  app.set_invoke_handler([&](Invoke call) {
    reached.push_back(call.cmd + " from " + call.window);
    call.reply.ok(JsonText("1"));
    return true;
  });
  // "other" is the window that was refused for every granted key above, yet its call reaches the
  // program's handler.
  EXPECT_TRUE(call("feature_usersettings_get_concurrent_jobs", json::object(), "other").ok);
  EXPECT_EQ(reached, std::vector<std::string>{"feature_usersettings_get_concurrent_jobs from other"});
  // Without a context nothing of the shell may be called.
  headless::HeadlessApp bare{rt, {.ipc = false}};
  std::string answer;
  // The same call from "main" succeeds in the fixture's app; here it is refused only because
  // set_context was never called.
  bare.dispatch({"app|version", InvokeBody(), "main", Reply([&](bool, const JsonText& v) { answer = v.str(); })});
  EXPECT_EQ(answer, refused("app|version"));
}

TEST_F(FacilityCalls, TheOpenerOpensWhatTheAllowListAdmitsAndNothingElse) {
  const char* admitted[] = {"http://localhost:8080/x", "mailto:a@b", "https://example.com/path?q=1",
                            "http://127.0.0.1:4242/v1/files"};
  const char* refused_urls[] = {
      "http://127.0.0.1:1@evil.example/", "https://user@example.com/", "http://127.0.0.2/", "file:///etc/passwd",
      "tel:+123456", "http://example.com/", "http://127.0.0.1/", "http://localhost.evil.example:80/",
      "x-apple.systempreferences:com.apple.Notifications-Settings.extension?applicationBundleIdentifier=com.other",
      "javascript:alert(1)", "not a url"};
  for (const char* url : admitted) {
    const Answer a = call("opener|open_url", {{"url", url}});
    EXPECT_TRUE(a.ok) << url << " " << a.text;
  }
  // The URL comes back in the error exactly as the page sent it, even when it is not a URL.
  for (const char* url : refused_urls) {
    const Answer a = call("opener|open_url", {{"url", url}});
    EXPECT_EQ(a.text, json("opener-url-not-allowed " + std::string(url)).dump()) << url;
  }
  // Admitted, but the other systems' settings have nothing to open here.
  for (const char* url : {"ms-settings:notifications", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"})
    EXPECT_EQ(call("opener|open_url", {{"url", url}}).text, json("opener-no-handler " + std::string(url)).dump());
  // Holds the admitted URLs in the order of the calls. Neither the refused ones nor those without
  // a handler left an entry.
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>(std::begin(admitted), std::end(admitted)));
  // A url that is not a string is an argument error, reported before any matching against the
  // allow list.
  EXPECT_EQ(call("opener|open_url", {{"url", 1}}).text,
            json("invalid args `url` for command `opener|open_url`").dump());
}

TEST_F(FacilityCalls, APageMinimisesAndClosesItsWindowOrOneItNames) {
  ASSERT_TRUE(app.create_window({.label = "main"}));
  ASSERT_TRUE(app.create_window({.label = "settings"}));
  // No label is given, so the call acts on the window it came from, here "main".
  EXPECT_TRUE(call("window|minimize").ok);
  EXPECT_TRUE(app.get_window("main")->state().minimized);
  ASSERT_TRUE(app.get_window("main")->show());
  EXPECT_FALSE(app.get_window("main")->state().minimized);
  // With a label, "main" closes another window; the next close of the same label finds it gone and
  // says so.
  EXPECT_TRUE(call("window|close", {{"label", "settings"}}).ok);
  EXPECT_EQ(app.get_window("settings"), nullptr);
  EXPECT_EQ(call("window|close", {{"label", "settings"}}).text, json("window-not-found settings").dump());
  EXPECT_TRUE(call("window|close").ok);
  EXPECT_TRUE(app.windows().empty());
}

TEST_F(FacilityCalls, APageListensAndEndsOnlyItsOwnListeners) {
  // The reply is the new listener's id as JSON text, which the page must send back to end the
  // listener.
  const Answer id = call("event|listen", {{"event", "l10n-state-changed"}, {"target", {{"kind", "Any"}}}});
  ASSERT_TRUE(id.ok) << id.text;
  EXPECT_EQ(app.page_listener_count("main", "l10n-state-changed"), 1u);
  const json unlisten = {{"event", "l10n-state-changed"}, {"eventId", json::parse(id.text)}};
  // The event and id are right but the window is not: the call still answers ok, and the listener
  // of "main" stays.
  EXPECT_TRUE(call("event|unlisten", unlisten, "settings").ok);
  EXPECT_EQ(app.page_listener_count("main", "l10n-state-changed"), 1u);
  EXPECT_TRUE(call("event|unlisten", unlisten).ok);
  EXPECT_EQ(app.page_listener_count("main", "l10n-state-changed"), 0u);
  EXPECT_EQ(call("event|listen").text, json("invalid args `event` for command `event|listen`").dump());
}

}  // namespace
}  // namespace quenlo::shell
