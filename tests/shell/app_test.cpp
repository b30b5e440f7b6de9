// The shell's own behaviour, on the headless shell without its socket:
// plugins, set-up, windows, the event bus and the routing of calls.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "utils/log.hpp"

namespace quenlo::shell {
namespace {

using headless::HeadlessApp;
using nlohmann::json;

// Collects what calls are answered with. Each `route()` makes a separate Reply whose callback
// appends one `(ok, value)` pair here. The callback captures `this`, so an Answers must outlive
// the replies it hands out. Appends take the mutex; the tests read `list` without it, after
// `run_in_loop` has returned.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, json>> list;
  Reply route() {
    return Reply([this](bool ok, const JsonText& value) {
      // Parsing the text back means the tests compare JSON values, so key order and spacing in the
      // reply do not matter.
      std::lock_guard lock(mutex);
      list.emplace_back(ok, json::parse(value.str()));
    });
  }
};

class AppTest : public ::testing::Test {
 protected:
  // `app` keeps working on `rt`, so `rt` is declared first: members are built in order and
  // destroyed in reverse, and the app goes before its runtime.
  runtime::Runtime rt{2};
  HeadlessApp app{rt, {.ipc = false}};

  // Runs `f` on the event loop as the setup hook, then ends the loop.
  void run_in_loop(std::function<void(App&)> f) {
    app.set_setup([f = std::move(f)](App& a) -> Result<void> {
      f(a);
      // Asked for from inside the hook, after `f` has returned, so `run()` comes back with code 0,
      // which is checked below.
      a.exit(0);
      return {};
    });
    auto code = app.run();
    // In a helper, ASSERT_TRUE leaves only the helper. The calling test goes on to its own checks
    // even when the run failed.
    ASSERT_TRUE(code) << code.error().render();
    EXPECT_EQ(*code, 0);
  }
};

TEST_F(AppTest, PluginsStartInRegistrationOrderBeforeTheSetupHook) {
  std::vector<std::string> trace;
  for (std::string name : {"single-instance", "nspanel", "global-shortcut"})
    ASSERT_TRUE(app.register_plugin({name, [&trace, name](App&) -> Result<void> {
                                       trace.push_back(name);
                                       return {};
                                     }}));
  // A plugin may have no start function. It still takes its name and its place in the list, but
  // adds nothing to `trace`.
  ASSERT_TRUE(app.register_plugin({"os", nullptr}));
  // Names are unique: the second registration is refused at once, and the list below holds
  // "nspanel" once, in its first position.
  auto again = app.register_plugin({"nspanel", nullptr});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "plugin-already-registered nspanel");

  EXPECT_EQ(app.plugin_names(), (std::vector<std::string>{"single-instance", "nspanel", "global-shortcut", "os"}));
  run_in_loop([&](App&) {
    EXPECT_TRUE(runtime::is_main_thread());
    trace.push_back("setup");
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"single-instance", "nspanel", "global-shortcut", "setup"}));
}

// A plugin or setup hook that fails makes `run()` return an error instead of an exit code.
// `message()` gives only the outermost layer: the causes "no schemes" and "disk full" do not
// appear in the expected texts.
TEST(App, FailuresBeforeTheLoopEndRun) {
  runtime::Runtime rt{1};
  struct Case {
    const char* what;
    std::function<void(App&)> arrange;
    std::string message;
  };
  // Each case needs a fresh app.
  const Case cases[] = {
      {"plugin",
       [](App& a) {
         (void)a.register_plugin({"deep-link", [](App&) -> Result<void> { return fail("no schemes"); }});
       },
       "plugin-init-failed deep-link"},
      {"setup",
       [](App& a) {
         // "disk full" is wrapped in the context "analytics-store-init", and the app puts its own
         // "Failed to setup app" prefix before that context, not before the root cause.
         a.set_setup([](App&) -> Result<void> {
           return fail(Error::msg("disk full").context("analytics-store-init"));
         });
       },
       "Failed to setup app: error encountered during setup hook: analytics-store-init"},
  };
  for (const auto& c : cases) {
    HeadlessApp fresh(rt, {.ipc = false});
    c.arrange(fresh);
    auto r = fresh.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// Follows two windows through creation, focus, resizing, hiding and closing. `create_window` gives
// a Result around a handle, hence `(*main)->`. Changes are made through the handle and often read
// back through `get_window`, so the test also shows that both lead to the same state.
TEST_F(AppTest, WindowsKeepTheirStateByLabel) {
  auto main = app.create_window({.label = "main", .url = "quenlo://localhost/", .size = {1200, 800}});
  ASSERT_TRUE(main);
  auto popover = app.create_window({.label = "popover", .visible = false, .always_on_top = true});
  ASSERT_TRUE(popover);
  auto dup = app.create_window({.label = "main"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "window with label `main` already exists");

  // Compares the whole state, so defaults count too: a window created without `.visible = false`
  // starts both shown and focused.
  EXPECT_EQ((*main)->state(), (WindowState{.label = "main",
                                           .url = "quenlo://localhost/",
                                           .created = true,
                                           .shown = true,
                                           .focused = true,
                                           .size = {1200, 800}}));
  EXPECT_FALSE((*popover)->state().shown);
  EXPECT_TRUE((*popover)->state().always_on_top);

  // Focus is exclusive.
  ASSERT_TRUE((*popover)->show());
  ASSERT_TRUE((*popover)->set_focus());
  // Focusing the popover must take the focus from "main", which got it on creation. Only one of
  // the two may report `focused`.
  EXPECT_TRUE(app.get_window("popover")->state().focused);
  EXPECT_FALSE(app.get_window("main")->state().focused);
  ASSERT_TRUE((*main)->set_size({640, 480}));
  ASSERT_TRUE((*main)->navigate("quenlo://localhost/settings"));
  EXPECT_EQ(app.get_window("main")->state().size, (WindowSize{640, 480}));
  EXPECT_EQ(app.get_window("main")->state().url, "quenlo://localhost/settings");
  // Hiding also drops the focus, so a hidden window never keeps it here.
  ASSERT_TRUE((*popover)->hide());
  EXPECT_FALSE((*popover)->state().focused);

  // A closed window keeps its handle but no longer works, and frees its label.
  ASSERT_TRUE((*popover)->close());
  EXPECT_FALSE((*popover)->state().created);
  auto shown = (*popover)->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "window-closed popover");
  EXPECT_EQ(app.get_window("popover"), nullptr);
  EXPECT_EQ(app.windows().size(), 1u);
  // The same label was refused above while its window existed; after the close it can be used
  // again.
  EXPECT_TRUE(app.create_window({.label = "popover"}));
}

TEST_F(AppTest, ListenersHearEveryEventOfTheirNameUntilUnlistened) {
  std::vector<std::string> heard;
  // A listener gets events sent to one window as well as those sent to all. `target` is empty for
  // `emit`, written here as "*", and holds the label for `emit_to`, so the entries end in ":*" and
  // ":main".
  const auto a = app.listen("usersettings-watch-directories-changed", [&](const Event& e) {
    heard.push_back("a:" + e.payload.dump() + ":" + std::string(e.target.value_or("*")));
  });
  app.listen("other", [&](const Event&) { heard.push_back("other"); });
  EXPECT_EQ(app.listener_count("usersettings-watch-directories-changed"), 1u);
  EXPECT_EQ(app.listener_count("nobody-listens"), 0u);
  // Braces make a one-element array, `json{1}` being `[1]`, while the parentheses below make a
  // plain string. That is why the expected entries read `a:[1]:*` and `a:"x":main`.
  app.emit("usersettings-watch-directories-changed", JsonText::of(json{1}));
  app.emit_to("main", "usersettings-watch-directories-changed", JsonText::of(json("x")));
  app.unlisten(a);
  EXPECT_EQ(app.listener_count("usersettings-watch-directories-changed"), 0u);
  EXPECT_EQ(app.listener_count("other"), 1u);
  app.emit("usersettings-watch-directories-changed", JsonText::of(json{2}));
  EXPECT_EQ(heard, (std::vector<std::string>{"a:[1]:*", "a:\"x\":main"}));
}

TEST_F(AppTest, ListenersHearTheValueAndTheTextTheWindowsGot) {
  std::string text;
  json value;
  app.listen("ordered", [&](const Event& e) {
    text = e.text.str();
    value = e.payload;
  });
  nlohmann::ordered_json payload;
  payload["key"] = "k";
  payload["details"] = "d";
  app.emit("ordered", JsonText::of(payload));
  // Waits for the queued callbacks before the test reads `text` and `value`, which the listener
  // writes without a lock.
  app.flush_listeners();
  // The text keeps the insertion order, "key" before "details", although a plain `json` sorts its
  // keys. The parsed value is compared without regard to order.
  EXPECT_EQ(text, R"({"key":"k","details":"d"})");
  EXPECT_EQ(value, (json{{"key", "k"}, {"details", "d"}}));
}

TEST(JsonText, KeepsTheOrderOfItsWriter) {
  nlohmann::ordered_json inserted;
  inserted["b"] = 1;
  inserted["a"] = 2;
  // `ordered_json` writes keys as inserted, b then a; plain `json` sorts them, a then b. JsonText
  // keeps whichever text its writer produced and does not sort again.
  EXPECT_EQ(JsonText::of(inserted).str(), R"({"b":1,"a":2})");
  EXPECT_EQ(JsonText::of(json{{"b", 1}, {"a", 2}}).str(), R"({"a":2,"b":1})");
  EXPECT_EQ(JsonText().str(), "null");
}

// A text's storage is written again only once nobody else holds the text:
// a receiver's copy keeps what it got.
TEST(JsonText, AnAssembledTextReadsAsItsPartsJoinedAndCopiesShareThem) {
  auto part = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  const auto shared = part(std::string(1 << 20, 'x'));
  const JsonText text = JsonText::of_parts({part("\"{"), shared, part(","), shared, part("}\"")});
  // The three small parts have 2 + 1 + 2 = 5 bytes, and the shared one is counted twice although
  // it is stored once.
  EXPECT_EQ(text.size(), 5 + 2 * shared->size());
  std::vector<std::string_view> parts;
  text.each_part([&](std::string_view p) { parts.push_back(p); });
  ASSERT_EQ(parts.size(), 5U);
  EXPECT_EQ(parts[1].data(), shared->data());  // not copied
  EXPECT_EQ(parts[3].data(), shared->data());

  // Joined once, the same for every reader on any thread.
  const JsonText copy = text;
  std::string seen_elsewhere;
  std::thread([&] { seen_elsewhere = copy.str(); }).join();
  EXPECT_EQ(text.str(), "\"{" + *shared + "," + *shared + "}\"");
  EXPECT_EQ(seen_elsewhere, text.str());
  // Comparing addresses, not contents: the copy and the original must share one joined string, so
  // the large text is not joined again per copy.
  EXPECT_EQ(&copy.str(), &text.str());
  EXPECT_EQ(text, JsonText(text.str()));

  JsonText moved = JsonText(std::string("[1]"));
  const JsonText taken = std::move(moved);
  // A moved-from text is empty, unlike a default-constructed one, which reads "null".
  EXPECT_EQ(moved.str(), "");  // moved from
  EXPECT_EQ(moved.size(), 0U);
  EXPECT_EQ(taken.str(), "[1]");
  EXPECT_EQ(JsonText().str(), "null");
  std::string whole;
  JsonText("[2]").each_part([&](std::string_view p) { whole += p; });
  EXPECT_EQ(whole, "[2]");
}

TEST_F(AppTest, AListenerMayUnlistenItselfWhileCalled) {
  int calls = 0;
  ListenerId id = 0;
  // The callback reads `id` by reference, so the listener must be registered and `id` assigned
  // before the first emit. The second event may already be queued when the callback removes
  // itself; it must still not be delivered, which keeps `calls` at 1.
  id = app.listen("once", [&](const Event&) {
    ++calls;
    app.unlisten(id);
  });
  app.emit("once", JsonText());
  app.emit("once", JsonText());
  app.flush_listeners();
  EXPECT_EQ(calls, 1);
}

// A gate the test opens; a listener blocked on it holds up only itself.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  // Announces the arrival before blocking, so the test can tell that the listener is inside its
  // call. Both conditions share one condition variable, hence `notify_all`: a single wake-up could
  // go to a thread waiting for the other condition. `open` is never reset, so later passes go
  // straight through.
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// What one listener heard, read by the test thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> list;

  void add(std::string what) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(what));
    changed.notify_all();
  }
  // Blocks until at least `n` entries are there and returns a copy made under the lock, which may
  // hold more. `wait_for(0)` does not wait for entries and serves as a snapshot.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return list.size() >= n; });
    return list;
  }
};

// The emitter holds its own lock while it emits, as a store that compares and
// emits in one step does. One listener calls back into the emitter (taking
// its lock) and emits again from inside its callback; the other is slow. None
// of it deadlocks, the emitter is not held up, the fast listener is not held
// up by the slow one, and both hear every event in emission order, the
// re-emitted one after the events queued before it.
TEST_F(AppTest, ListenersRunOutsideTheEmittersLockInEmissionOrder) {
  std::mutex emitter_lock;
  int emitter_state = 0;
  Gate slow_gate;
  Heard echoing, slow;
  app.listen("step", [&](const Event& e) {
    const int step = e.payload.get<int>();
    int state = 0;
    {
      // The mutex is not recursive, so a callback run inside `emit` on the emitter's thread would
      // block here for good. The lock is released before the emit below, which therefore runs
      // without it.
      std::lock_guard lock(emitter_lock);
      state = emitter_state;
    }
    echoing.add("step " + std::to_string(step) + " after " + std::to_string(state));
    // Only step 1 emits again, so step 10 does not start a chain.
    if (step == 1) app.emit("step", JsonText::of(json(10)));
  });
  app.listen("step", [&](const Event& e) {
    const int step = e.payload.get<int>();
    if (step == 1) slow_gate.pass();
    slow.add("step " + std::to_string(step));
  });

  {
    // Held over all three emits, so no callback can read the state until it is 3. That is why each
    // entry says "after 3", and why 10 is emitted after 2 and 3 and comes last.
    std::lock_guard lock(emitter_lock);
    for (int step : {1, 2, 3}) {
      emitter_state = step;
      app.emit("step", JsonText::of(json(step)));
    }
  }
  // The emitter returned while the slow listener is still in its first call,
  // and the other listener went on meanwhile.
  slow_gate.wait_entered();
  EXPECT_EQ(echoing.wait_for(4),
            (std::vector<std::string>{"step 1 after 3", "step 2 after 3", "step 3 after 3", "step 10 after 3"}));
  // The slow listener is still inside `pass()` for step 1 and adds its entry only afterwards, so
  // nothing may be listed yet.
  EXPECT_TRUE(slow.wait_for(0).empty());

  slow_gate.release();
  EXPECT_EQ(slow.wait_for(4), (std::vector<std::string>{"step 1", "step 2", "step 3", "step 10"}));
}

TEST_F(AppTest, WindingDownLetsListenersHearWhatWasEmittedThenStopsThem) {
  Heard heard;
  app.listen("late", [&](const Event& e) { heard.add(e.payload.dump()); });
  app.emit("late", JsonText::of(json(1)));
  app.emit("late", JsonText::of(json(2)));
  // The dividing line: 1 and 2 were emitted before it and must still be heard. Afterwards neither
  // the old listener nor one added later hears anything, so 3 and 4 are lost.
  app.wind_down();
  app.emit("late", JsonText::of(json(3)));
  app.listen("late", [&](const Event& e) { heard.add("new " + e.payload.dump()); });
  app.emit("late", JsonText::of(json(4)));
  app.flush_listeners();
  EXPECT_EQ(heard.wait_for(0), (std::vector<std::string>{"1", "2"}));
}

TEST_F(AppTest, CallsTheHandlerDoesNotTakeAreRejectedAsUnknown) {
  Answers answers;
  std::vector<std::string> seen;
  app.set_invoke_handler([&](Invoke call) {
    seen.push_back(call.cmd);
    // Returning false declines the call, and the app then answers it with an error; returning true
    // means the handler has taken charge of the reply.
    if (call.cmd != "feature_mf_handle_files") return false;
    call.reply.ok(JsonText::of(json{{"window", call.window}, {"args", call.body.json()}}));
    return true;
  });
  run_in_loop([&](App& a) {
    // Names are matched exactly: a trailing space, a capital or an empty name makes another
    // command. The error quotes the name unchanged, so the expected texts contain two spaces in a
    // row for the second and fourth calls.
    for (std::string cmd : {"feature_mf_handle_files", "feature_mf_handle_files ", "Feature_mf_handle_files", ""})
      a.dispatch(Invoke{cmd, InvokeBody::from_json({{"paths", {"/a"}}}), "popover", answers.route()});
  });
  EXPECT_EQ(seen.size(), 4u);
  ASSERT_EQ(answers.list.size(), 4u);
  EXPECT_EQ(answers.list[0], std::make_pair(true, json{{"window", "popover"}, {"args", {{"paths", {"/a"}}}}}));
  EXPECT_EQ(answers.list[1], std::make_pair(false, json("Command feature_mf_handle_files  not found")));
  EXPECT_EQ(answers.list[2], std::make_pair(false, json("Command Feature_mf_handle_files not found")));
  EXPECT_EQ(answers.list[3], std::make_pair(false, json("Command  not found")));
}

TEST_F(AppTest, WithoutAHandlerEveryCallIsUnknown) {
  Answers answers;
  run_in_loop([&](App& a) { a.dispatch(Invoke{"feature_nope", {}, "main", answers.route()}); });
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0], std::make_pair(false, json("Command feature_nope not found")));
}

TEST_F(AppTest, AHandlerThatAnswersAndDeclinesAnswersOnce) {
  Answers answers;
  app.set_invoke_handler([](Invoke call) {
    // The answer is given first, then the call is declined. The app's "not found" rejection finds
    // the reply already used, so 42 stands and is the only entry.
    call.reply.ok(JsonText("42"));
    return false;
  });
  run_in_loop([&](App& a) { a.dispatch(Invoke{"x", {}, "main", answers.route()}); });
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0], std::make_pair(true, json(42)));
}

struct Reported {
  std::string id;
  std::vector<std::string> chain;
  std::optional<json> payload;
};

TEST_F(AppTest, AnErrorReportIsOneLineOnStandardErrorThenGoesToTheSink) {
  const Error error = Error::msg("Cannot autolaunch D-Bus without X11 $DISPLAY\nsecond line")
                          .context("secure-storage-get")
                          .context("kv-store-sqlite-encryption-key");
  // No sink yet: the line alone.
  ::testing::internal::CaptureStderr();
  app.report_error("init-app-failed-kv-database-init", error);
  // Contexts are printed from the outermost, the last one added, to the root cause. The line break
  // inside the cause becomes a space, which keeps the report on one line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR init-app-failed-kv-database-init: kv-store-sqlite-encryption-key: secure-storage-get: "
            "Cannot autolaunch D-Bus without X11 $DISPLAY second line\n");

  std::vector<Reported> reported;
  app.set_report_sink([&reported](std::string_view id, const Error& e, const json* payload) {
    // Takes copies, because the sink is given only a view, a reference and a pointer. A null
    // pointer means no payload and is kept as `nullopt`, distinct from a payload holding JSON
    // null.
    reported.push_back({std::string(id), e.chain(), payload ? std::optional<json>(*payload) : std::nullopt});
  });
  const json payload{{"has_extension_name", true}};
  ::testing::internal::CaptureStderr();
  app.report_error("a-error", Error::msg("inner"));
  app.report_error("b-error", Error::msg("inner").context("outer"), &payload);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR a-error: inner\nERROR b-error: outer: inner\n");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].id, "a-error");
  EXPECT_EQ(reported[0].payload, std::nullopt);
  EXPECT_EQ(reported[1].chain, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(reported[1].payload, payload);
  app.set_report_sink(nullptr);  // `reported` goes before the app
}

TEST_F(AppTest, AReportRepeatingTheLastIsCountedAndTheCountToldWhenAnotherComesOrTheAppEnds) {
  int reached = 0;
  app.set_report_sink([&reached](std::string_view, const Error&, const json*) { ++reached; });
  const Error cause = Error::msg("no secret service").context("kv");
  ::testing::internal::CaptureStderr();
  // The first report is written and the next two are only counted. The count is written when a
  // different report arrives: 3 reports give one line and "repeated 2 more times". A report that
  // came once gets no count line.
  for (int i = 0; i < 3; ++i) app.report_error("a-error", cause);
  // The same id over another cause is another error.
  app.report_error("a-error", Error::msg("another cause"));
  app.report_error("b-error", cause);
  app.report_error("b-error", cause);
  // Nothing follows the second "b-error", so winding down writes its pending count. It has to
  // happen before the captured output is read.
  app.wind_down();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR a-error: kv: no secret service\n"
            "ERROR a-error repeated 2 more times\n"
            "ERROR a-error: another cause\n"
            "ERROR b-error: kv: no secret service\n"
            "ERROR b-error repeated 1 more time\n");
  // Counting affects only the written lines: 3 + 1 + 2 reports were made, and the sink got each of
  // them.
  EXPECT_EQ(reached, 6) << "every report reaches the sink";
  app.set_report_sink(nullptr);
}

TEST_F(AppTest, WithLoggingOffAReportWritesNoLineButStillReachesTheSink) {
  int reached = 0;
  app.set_report_sink([&reached](std::string_view, const Error&, const json*) { ++reached; });
  utils::log::set_level("off");
  ::testing::internal::CaptureStderr();
  app.report_error("quiet-error", Error::msg("x"));
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The level is not tied to this app, so it is set back to Info for the tests that run after this
  // one.
  utils::log::set_level(utils::log::Level::Info);
  EXPECT_EQ(written, "");
  EXPECT_EQ(reached, 1);
  app.set_report_sink(nullptr);
}

TEST(Reply, AnswersAtMostOnceAcrossThreads) {
  std::atomic<int> delivered{0};
  // Copies of a Reply share one answered state. Eight threads race with their own copies, half
  // with `ok` and half with `err`; the one that wins gets true and reaches this callback, the
  // others get false.
  Reply reply([&](bool, const JsonText&) { delivered++; });
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([reply, i, &accepted] {
      const bool took = i % 2 ? reply.ok(JsonText(std::to_string(i))) : reply.err("failed " + std::to_string(i));
      if (took) accepted++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_TRUE(reply.answered());
  EXPECT_FALSE(reply.ok(JsonText()));
}

TEST(InvokeBody, HoldsJsonOrBytes) {
  // A body made without arguments reads as an empty object, not as null.
  EXPECT_EQ(InvokeBody().json(), json::object());
  const auto bytes = InvokeBody::from_bytes({1, 2, 3});
  EXPECT_FALSE(bytes.is_json());
  EXPECT_EQ(bytes.bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quenlo::shell
