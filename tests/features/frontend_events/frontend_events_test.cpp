// Acknowledgement-required notices, error reports and the attention request,
// on the headless shell with its event loop running.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/ext/storage_variables/missing_variable_error.hpp"
#include "features/frontend_events/commands.hpp"
#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::features::frontend_events {
namespace {

using nlohmann::json;

// An error becomes nullopt, which equals neither true nor false, so a failed call cannot pass for
// a plain false in the checks below.
std::optional<bool> value_of(const Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

// One event as a listener got it. The payload compares without regard to member order, so the text
// is kept beside it for checks on the order.
struct Heard {
  std::string name;
  json payload;
  std::string text;  // as the windows got it
};

// Tests either drive the app through run_in_loop or add notices straight to the state, then look
// at the recorded events, the pending list and the windows' attention counts.
class FrontendEventsTest : public ::testing::Test {
 protected:
  // Declared before the app, which is built on it, so it is destroyed after the app.
  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  // The same object the app manages, so a notice added here directly is one the commands see.
  // Adding this way emits no event; raise_ack_required_event does.
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex mutex;
  std::vector<Heard> heard;

  void SetUp() override {
    runtime::Runtime::set_current(&rt);
    app.manage(state);
    for (std::string name : {std::string(kAckRequiredEventsChanged), std::string(kCoreErrorsEvent)})
      app.listen(name, [this](const shell::Event& e) {
        std::lock_guard lock(mutex);
        heard.push_back(Heard{std::string(e.name), e.payload, e.text.str()});
      });
  }
  // Runs before the members are destroyed, so the current runtime is cleared while rt still
  // exists.
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // Runs `f` on the event loop, then lets what it queued there (attention
  // requests, and what those queue in turn) run before the loop ends.
  void run_in_loop(std::function<void(shell::App&)> f) {
    app.set_setup([f = std::move(f)](shell::App& a) -> Result<void> {
      f(a);
      // Two posts are needed. If `f` queues A, and A queues B, the loop runs A, this outer post,
      // B, then the exit. A single post would end the loop ahead of B.
      return runtime::post_to_main_thread([&a] { (void)runtime::post_to_main_thread([&a] { a.exit(0); }); });
    });
    auto code = app.run();
    // A fatal failure here only leaves this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(code) << code.error().render();
  }

  template <class T>
  T block_on(runtime::Task<T> task) {
    return runtime::test::block_on(rt, std::move(task));
  }

  std::vector<Heard> events() {
    // Flushed before locking, because the listeners take the same mutex to record. An empty or
    // short list then means that nothing more was emitted, not that it was read too early.
    app.flush_listeners();
    std::lock_guard lock(mutex);
    return heard;
  }
  std::uint32_t attention(const std::string& label) {
    auto w = app.get_window(label);
    // A missing window also counts as 0, so a zero says nothing about whether the window exists.
    return w ? w->state().attention_requests : 0;
  }
  // The answer's text, members in the order the web UI receives them.
  std::string pending_text() {
    // Goes through the command rather than the state, so the form sent to the web UI is what gets
    // tested. A failed command yields "null", which still parses and lets the test fail on its
    // expectations instead of throwing.
    auto r = block_on(commands::get_pending_ack_required_events(state));
    EXPECT_TRUE(r);
    return r ? r->dump() : std::string("null");
  }
  json pending() { return json::parse(pending_text()); }
};

// The two calls differ only in their answer: true for the notice added, false for its duplicate.
// Attention is counted for both, the change event for the first alone.
TEST_F(FrontendEventsTest, ADuplicateNoticeStaysOneButAsksForAttentionAgain) {
  run_in_loop([](shell::App& a) {
    ASSERT_TRUE(a.create_window({.label = "main"}));
    const MissingExtensionVariable kind{"ext", "API_KEY"};
    EXPECT_EQ(value_of(raise_ack_required_event(a, kind)), true);
    EXPECT_EQ(value_of(raise_ack_required_event(a, kind)), false);
  });
  EXPECT_EQ(pending()["items"].size(), 1u);
  EXPECT_EQ(attention("main"), 2u);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "frontend-ack-required-events-changed");
  EXPECT_EQ(seen[0].payload, json(true));
}

TEST_F(FrontendEventsTest, EqualityComparesKindAndEveryPayloadField) {
  struct Case {
    AckRequiredEventKind first, second;
    bool second_added;
  };
  // Covers a reordered list, an identical pair, a differing second field, a key differing only in
  // case, and two kinds holding the same strings. Only the identical pair counts as a duplicate.
  const Case cases[] = {
      {FullDiskAccessRequired{{"/a", "/b"}}, FullDiskAccessRequired{{"/b", "/a"}}, true},
      {FullDiskAccessRequired{{"/a", "/b"}}, FullDiskAccessRequired{{"/a", "/b"}}, false},
      {ShowErrorToast{"k", "one"}, ShowErrorToast{"k", "two"}, true},
      {ShowErrorToast{"k", "d"}, ShowErrorToast{"K", "d"}, true},
      {MissingExtensionVariable{"e", "v"}, MissingExtensionVariable{"e", "w"}, true},
      {MissingExtensionVariable{"k", "d"}, ShowErrorToast{"k", "d"}, true},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, as notices left from one would spoil the next: the second
    // case's first notice equals the first case's and would be refused.
    State s;
    EXPECT_EQ(s.add_ack_required_event(c.first), true);
    EXPECT_EQ(s.add_ack_required_event(c.second), c.second_added);
    EXPECT_EQ(s.pending().size(), c.second_added ? 2u : 1u);
  }
}

TEST_F(FrontendEventsTest, NoticesReadBackInTheirJsonFormsOldestFirst) {
  EXPECT_EQ(pending(), (json{{"items", json::array()}}));
  ASSERT_TRUE(state->add_ack_required_event(MissingExtensionVariable{"ext", "VAR"}));
  ASSERT_TRUE(state->add_ack_required_event(FullDiskAccessRequired{{"/x y", "/z"}}));
  ASSERT_TRUE(state->add_ack_required_event(ShowErrorToast{"triggerMediaFilesProcessing", "fail\n\nCaused by:\n    x"}));

  const json first = pending();
  const json& items = first["items"];
  ASSERT_EQ(items.size(), 3u);
  // Ids differ from run to run, so the expected values are built from those in the answer.
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item["id"]);
  EXPECT_EQ(items[0], (json{{"id", ids[0]}, {"type", "MISSING_EXTENSION_VARIABLE"}, {"extension_name", "ext"},
                            {"variable_name", "VAR"}}));
  EXPECT_EQ(items[1], (json{{"id", ids[1]}, {"type", "FULL_DISK_ACCESS_REQUIRED"}, {"file_paths", {"/x y", "/z"}}}));
  EXPECT_EQ(items[2], (json{{"id", ids[2]}, {"type", "SHOW_ERROR_TOAST"}, {"key", "triggerMediaFilesProcessing"},
                            {"details", "fail\n\nCaused by:\n    x"}}));
  // Members in the order of the notice's form.
  EXPECT_EQ(pending_text(), R"({"items":[{"id":")" + ids[0] +
                                R"(","type":"MISSING_EXTENSION_VARIABLE","extension_name":"ext","variable_name":"VAR"},)"
                                R"({"id":")" + ids[1] + R"(","type":"FULL_DISK_ACCESS_REQUIRED","file_paths":["/x y","/z"]},)"
                                R"({"id":")" + ids[2] + R"(","type":"SHOW_ERROR_TOAST","key":"triggerMediaFilesProcessing",)"
                                R"("details":"fail\n\nCaused by:\n    x"}]})");
  // Reading removes nothing and emits nothing.
  EXPECT_EQ(pending(), first);
  // Holds for the three additions above as well, since they went to the state directly.
  EXPECT_TRUE(events().empty());

  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (const auto& id : ids) {
    // The prefix takes 15 characters and 12 alphanumeric ones follow, 27 in all; the search below
    // starts at index 15 to skip the prefix and its underscores.
    ASSERT_EQ(id.size(), 27u) << id;
    EXPECT_TRUE(id.starts_with("frontend_event_")) << id;
    EXPECT_EQ(id.find_first_not_of(alphabet, 15), std::string::npos) << id;
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(FrontendEventsTest, AcknowledgingRemovesTheNoticeAndAnnouncesItOnce) {
  ASSERT_TRUE(state->add_ack_required_event(ShowErrorToast{"a", "1"}));
  ASSERT_TRUE(state->add_ack_required_event(ShowErrorToast{"b", "2"}));
  const json items = pending()["items"];
  const std::string first_id = items[0]["id"];

  // An id that matches no notice is answered with false rather than an error, and no event goes
  // out.
  EXPECT_EQ(value_of(block_on(commands::acknowledge_event("frontend_event_nothere0000", state, app))), false);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(value_of(block_on(commands::acknowledge_event(first_id, state, app))), true);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "frontend-ack-required-events-changed");
  // The other notice stays exactly as it was, its id included.
  EXPECT_EQ(pending()["items"], json::array({items[1]}));

  // The repeat finds nothing to remove, so the event count stays at 1.
  EXPECT_EQ(value_of(block_on(commands::acknowledge_event(first_id, state, app))), false);
  EXPECT_EQ(events().size(), 1u);

  // Acknowledged notices can come back, under a new id.
  ASSERT_EQ(state->add_ack_required_event(ShowErrorToast{"a", "1"}), true);
  // Index 1, because "b" was left at the front and the returning notice is appended behind it.
  EXPECT_NE(pending()["items"][1]["id"], first_id);
}

TEST_F(FrontendEventsTest, ErrorReportsCarryKeyAndDetailsAfterAnAttentionRequest) {
  run_in_loop([](shell::App& a) {
    ASSERT_TRUE(a.create_window({.label = "main"}));
    // The context becomes the outer message and "disk" its cause, which gives the "Caused by" text
    // expected below.
    const Error error = Error::msg("disk").context("deferred-media-files-error");
    EXPECT_TRUE(emit_core_error(a, "deferred-media-files-error", error, error.render()));
    // The details are sent as passed, not derived from the error: an empty text stays empty
    // although the error has one.
    EXPECT_TRUE(emit_core_error(a, "clipboard-auto-compression-tick-error", error, ""));
  });
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "quenlo-core-errors");
  EXPECT_EQ(seen[0].payload,
            (json{{"key", "deferred-media-files-error"}, {"details", "deferred-media-files-error\n\nCaused by:\n    disk"}}));
  EXPECT_EQ(seen[1].payload, (json{{"key", "clipboard-auto-compression-tick-error"}, {"details", ""}}));
  EXPECT_EQ(seen[1].text, R"({"key":"clipboard-auto-compression-tick-error","details":""})");
  // One request for each of the two reports.
  EXPECT_EQ(attention("main"), 2u);
}

TEST_F(FrontendEventsTest, AMissingVariableAnywhereInTheChainSilencesTheReport) {
  run_in_loop([](shell::App& a) {
    ASSERT_TRUE(a.create_window({.label = "main"}));
    // The variable error sits beneath two contexts, so a check of the outermost message alone
    // would miss it.
    const Error deep = ext::storage_variables::missing_extension_variable_error("ext", "TOKEN")
                           .context("job-environment")
                           .context("mf-handler-trigger-error");
    EXPECT_TRUE(is_missing_extension_variable_error(deep));
    // Silencing counts as success: the call returns true, though no event and no attention request
    // follow.
    EXPECT_TRUE(emit_core_error(a, "mf-handler-trigger-error", deep, deep.render()));
    // Naming the variable in a text is not the error itself.
    const Error lookalike = Error::msg("variables-storage-no-value-for-variable extension=ext variable=TOKEN");
    EXPECT_FALSE(is_missing_extension_variable_error(lookalike));
  });
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(attention("main"), 0u);
}

TEST_F(FrontendEventsTest, AttentionGoesToTheMainWindowOrElseTheFirst) {
  run_in_loop([](shell::App& a) {
    request_user_attention(a);  // runs before any window exists: nothing to mark
    // Posted so that the request above is handled first, with no window open. Were the windows
    // created directly here, that request would find one to mark and the total below would be 2.
    ASSERT_TRUE(runtime::post_to_main_thread([&a] {
      ASSERT_TRUE(a.create_window({.label = "settings"}));
      ASSERT_TRUE(a.create_window({.label = "popover"}));
      request_user_attention(a);
    }));
  });
  EXPECT_EQ(attention("popover") + attention("settings"), 1u);
  // The first window is looked up rather than named, so the test does not depend on the order in
  // which the app lists its windows.
  EXPECT_EQ(attention(app.windows().front()->label()), 1u);
}

TEST_F(FrontendEventsTest, MainWindowIsPreferred) {
  run_in_loop([](shell::App& a) {
    // Created ahead of "main", so that simply picking the first window created would fail the
    // test.
    ASSERT_TRUE(a.create_window({.label = "debug_traces"}));
    ASSERT_TRUE(a.create_window({.label = "main"}));
    request_user_attention(a);
  });
  EXPECT_EQ(attention("main"), 1u);
  EXPECT_EQ(attention("debug_traces"), 0u);
}

}  // namespace
}  // namespace quenlo::features::frontend_events
