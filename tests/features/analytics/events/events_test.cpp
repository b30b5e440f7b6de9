/*
 * Checks how analytics events are built from errors, written as JSON and read back. The error
 * tests turn an Error chain into a NonFatalError event and look at its causes, thread name and
 * stack. Stacks come from a capture hook that is set and cleared through process-wide calls, so a
 * test that depends on it sets it first. The stack text tests render frames and parse them again.
 * The JSON tests fix the exact written text, the exact messages of the reader and the round trip
 * between the two, which is not open to every event: the reader refuses 128-bit numbers that the
 * writer accepts.
 */
#include "features/analytics/events/events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "features/analytics/stack.hpp"
#include "runtime/thread_name.hpp"
#include "stacktrace_parser/parser.hpp"
#include "support/test_build.hpp"

namespace quenlo::features::analytics::events {
namespace {

namespace sp = stacktrace_parser;

// Capture is decided once per process at the first capture; this binary runs with it on.
const bool backtrace_on = (setenv(stack::kBacktraceVariable, "1", 1), true);

struct FileMissing {
  int code = 2;
};
struct TestTypedError {};

// Each context() call wraps what was built so far, so the one added last is the outermost. Read
// from the outside, the chain is init-app-failed-database-init, kv-store-read-error, then the text
// of the typed error.
Error three_layers() {
  return Error::typed("No such file or directory (os error 2)", FileMissing{})
      .context("kv-store-read-error")
      .context("init-app-failed-database-init");
}

TEST(ErrorEvent, CausesFollowTheChainOutermostFirst) {
  // With no hook set the error records no stack, so the stacktrace check below holds although the
  // backtrace variable is on in this process.
  set_stack_capture(nullptr);
  const Event ev = Event::non_fatal_error("mf-handler-trigger-error", three_layers());
  const auto* e = ev.get_if<NonFatalError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "mf-handler-trigger-error");
  // The name given to the event is its message and is not repeated here; the causes hold just the
  // three texts of the error chain.
  EXPECT_EQ(e->causes, (std::vector<std::string>{"init-app-failed-database-init", "kv-store-read-error",
                                                 "No such file or directory (os error 2)"}));
  EXPECT_FALSE(e->stacktrace);
  EXPECT_FALSE(e->payload);

  // An error without any context still yields one cause, its own message.
  const Event single = Event::non_fatal_error("x-error", Error::msg("only"));
  EXPECT_EQ(single.get_if<NonFatalError>()->causes, std::vector<std::string>{"only"});
}

TEST(ErrorEvent, PayloadBuilderKeepsTheValue) {
  set_stack_capture(nullptr);
  const Event ev = Event::non_fatal_error_with_payload("remote-config-refresh-fallback-error", Error::msg("m"),
                                                       {{"config_name", "c"}, {"fallback_to_stale_local_data", true}});
  // The whole text is compared, so key order and the nulls for absent members are fixed too. Order
  // is by byte value, which puts errorMessage before error_debug because 'M' sorts before '_'. The
  // test sets no thread name, so the expected one is asked for at run time.
  EXPECT_EQ(ev.to_json_text(),
            R"({"_type":"NonFatalError","causes":["m"],"errorMessage":null,"error_debug":null,"error_message":null,)"
            R"("error_name":null,"error_stack":null,"error_stack_lines":null,"message":"remote-config-refresh-fallback-error",)"
            R"("payload":{"config_name":"c","fallback_to_stale_local_data":true},"stacktrace":null,"thread_name":")" +
                current_thread_name() + R"("})");
}

TEST(ErrorEvent, ThreadNameOrUnknown) {
  std::string unnamed, named;
  // Each half runs in its own thread, so the name set in the second one does not stay on the
  // thread that runs the other tests. Both are joined before the checks, so the strings are fully
  // written when they are read.
  std::thread([&] { unnamed = Event::non_fatal_error("a", Error::msg("m")).get_if<NonFatalError>()->thread_name; })
      .join();
  std::thread([&] {
    runtime::set_thread_name("analytics-panic-hook-thread");
    named = Event::non_fatal_error("a", Error::msg("m")).get_if<NonFatalError>()->thread_name;
  }).join();
  EXPECT_EQ(unnamed, "_unknown");
  EXPECT_EQ(named, "analytics-panic-hook-thread");
}

// Holds the line of the Error::msg call below. It is written on every call of make_failing_error
// and compared with the line number of the captured frame.
unsigned g_error_line = 0;
// Must not be inlined, because the stack test looks for this function by name as a frame of its
// own.
[[gnu::noinline]] Error make_failing_error() {
  // The + 1 points at the very next line, so the Error::msg call has to stay directly below.
  // Anything put between the two makes the line check of the stack test fail.
  g_error_line = __LINE__ + 1;
  Error e = Error::msg("disk full");  // the innermost recorded frame
  // Leaves something to do after the call, so that the call above cannot become a tail call, which
  // would remove this function's frame from the stack.
  asm volatile("" ::: "memory");
  return e;
}

TEST(ErrorEvent, CapturedStackEndsWithTheInnermostFrame) {
  // The initialiser of backtrace_on sets the variable during program start-up, before a test can
  // make the first capture. Reading the constant here also keeps it in use.
  ASSERT_TRUE(backtrace_on);
  // The hook is needed only while the error is made. The stack is kept with the error, so it is
  // still there after the hook is cleared, and the event is built from that stored stack.
  stack::install_stack_capture();
  const Error err = make_failing_error().context("outer-error");
  set_stack_capture(nullptr);
  ASSERT_TRUE(err.stack());

  const Event ev = Event::non_fatal_error("outer-error", err);
  const auto& st = ev.get_if<NonFatalError>()->stacktrace;
  ASSERT_TRUE(st);
  ASSERT_GE(st->frames.size(), 2u);
  const sp::Frame& innermost = st->frames.back();
  ASSERT_TRUE(innermost.function);
  // Parentheses of C++ names were escaped for the frame text and decoded back.
  EXPECT_EQ(*innermost.function,
            "quenlo::features::analytics::events::(anonymous namespace)::make_failing_error()");
  EXPECT_TRUE(innermost.instruction_addr);

  // main is further out than the innermost frame.
  std::size_t main_at = st->frames.size();
  // main_at starts at the frame count, so the check below also fails when no frame is called main.
  // With 6 frames a missing main leaves 6, and 6 < 5 is false.
  for (std::size_t i = 0; i < st->frames.size(); ++i)
    if (st->frames[i].function == "main") main_at = i;
  EXPECT_LT(main_at, st->frames.size() - 1);

  // The checks on file and line stand after this macro, so the ones on function names and frame
  // order above run in every build.
  QUENLO_SKIP_WITHOUT_DEBUG_INFO();
  EXPECT_EQ(innermost.filename, "events_test.cpp");
  ASSERT_TRUE(innermost.lineno);
  EXPECT_EQ(*innermost.lineno, g_error_line);
}

TEST(ErrorEvent, NoStackWithoutCapture) {
  set_stack_capture(nullptr);
  // Same function as in the capture test, so the missing hook is the only difference. Both the
  // error's own stack and the frames converted from it are then absent.
  const Error err = make_failing_error();
  EXPECT_FALSE(err.stack());
  EXPECT_FALSE(backtrace_frames(err));
}

TEST(StackText, RenderedFramesParseBack) {
  // The frames differ in what they carry: name, path and line; a name alone; a path alone; and a
  // name that already contains an escape-like sequence. A line of 0 means that no line is known,
  // so the third frame is read back without a line number, and its missing name is read back as
  // <unknown>.
  const std::vector<stack::RenderFrame> frames = {
      {0x1000, "(anonymous namespace)::f(int, char const*)", "/src/a b/x.cpp", 12},
      {0x2000, "std::function<void ()>::operator()() const", "", 0},
      {0x3000, "", "/src/y.cpp", 0},
      {0x4000, "ns::g$u20$x", "", 0},
  };
  const std::string text = stack::render_frames(frames);
  std::vector<sp::Frame> parsed;
  sp::FrameIter it(text);
  while (auto f = it.next()) parsed.push_back(std::move(*f));
  ASSERT_EQ(parsed.size(), 4u) << text;

  EXPECT_EQ(parsed[0].function, "(anonymous namespace)::f(int, char const*)");
  EXPECT_EQ(parsed[0].abs_path, "/src/a b/x.cpp");
  EXPECT_EQ(parsed[0].filename, "x.cpp");
  EXPECT_EQ(parsed[0].lineno, 12u);
  // The rendered frames carry no column, so the parser has none to report.
  EXPECT_EQ(parsed[0].colno, std::nullopt);
  EXPECT_EQ(parsed[0].instruction_addr, sp::Address{0x1000});

  EXPECT_EQ(parsed[1].function, "std::function<void ()>::operator()() const");
  EXPECT_EQ(parsed[1].abs_path, std::nullopt);

  EXPECT_EQ(parsed[2].function, "<unknown>");
  EXPECT_EQ(parsed[2].abs_path, "/src/y.cpp");
  EXPECT_EQ(parsed[2].lineno, std::nullopt);
  // Only the address of the last frame is compared; the test does not fix how its name reads back.
  EXPECT_EQ(parsed[3].instruction_addr, sp::Address{0x4000});
}

TEST(StackText, Switch) {
  // The rule is tested through the function that takes the value, because the decision for the
  // process itself is made once and could not be tried with several values.
  EXPECT_FALSE(stack::backtrace_enabled_by(nullptr));
  EXPECT_FALSE(stack::backtrace_enabled_by("0"));
  EXPECT_TRUE(stack::backtrace_enabled_by("1"));
  EXPECT_TRUE(stack::backtrace_enabled_by("full"));
  EXPECT_TRUE(stack::backtrace_enabled_by(""));
}

// ---------------------------------------------------------------- writing

TEST(EventJson, WrittenWithSortedKeys) {
  NonFatalError minimal;
  minimal.message = "m";
  minimal.thread_name = "t";
  minimal.causes = {"c"};
  // Three members of the frame are set and the expected text shows just those three. Absent frame
  // members are left out, while absent members of the event are written as null. The address 255
  // is written as the text 0xff.
  sp::Frame frame;
  frame.function = "f";
  frame.lineno = 3;
  frame.instruction_addr = sp::Address{255};
  NonFatalError with_stack = minimal;
  with_stack.stacktrace = sp::Stacktrace{{frame}};

  const struct {
    Event event;
    std::string text;
  } cases[] = {
      {AppLaunch{}, R"({"_type":"AppLaunch"})"},
      {AppClose{}, R"({"_type":"AppClose"})"},
      {WindowEvent{"main", WindowEventType::FocusLost}, R"({"_type":"WindowEvent","event_type":"focus_lost","label":"main"})"},
      {BootstrapError{"deps_download", 1834}, R"({"_type":"BootstrapError","duration_millis":1834,"stage":"deps_download"})"},
      {BootstrapSuccess{-1}, R"({"_type":"BootstrapSuccess","duration_millis":-1})"},
      {DependenciesValidationStart{}, R"({"_type":"DependenciesValidationStart"})"},
      {StartupCheckpoints{{{"zeta", 5}, {"entrypoint", 0}, {"Alpha", -2}}},
       R"({"_type":"StartupCheckpoints","checkpoints":{"Alpha":-2,"entrypoint":0,"zeta":5}})"},
      {StartupCheckpoints{}, R"({"_type":"StartupCheckpoints","checkpoints":{}})"},
      {SignalRecovery{"raw", std::nullopt, "ts", std::nullopt},
       R"({"_type":"SignalRecovery","signal_info_raw":"raw","signal_recovery_error":null,"signal_timestamp":"ts","signal_value":null})"},
      {PanicHook{"boom", "a.cpp", "10", "5", "worker"},
       R"({"_type":"PanicHook","location_column":"5","location_file":"a.cpp","location_line":"10","message":"boom","thread_name":"worker"})"},
      {minimal,
       R"({"_type":"NonFatalError","causes":["c"],"errorMessage":null,"error_debug":null,"error_message":null,"error_name":null,)"
       R"("error_stack":null,"error_stack_lines":null,"message":"m","payload":null,"stacktrace":null,"thread_name":"t"})"},
      {with_stack,
       R"({"_type":"NonFatalError","causes":["c"],"errorMessage":null,"error_debug":null,"error_message":null,"error_name":null,)"
       R"("error_stack":null,"error_stack_lines":null,"message":"m","payload":null,)"
       R"("stacktrace":{"frames":[{"function":"f","instruction_addr":"0xff","lineno":3}]},"thread_name":"t"})"},
  };
  for (const auto& c : cases) {
    // The text and the JSON value are obtained by separate calls, so both are checked against the
    // same row. Parsing and dumping the expected text brings it into the library's own form before
    // the second comparison.
    EXPECT_EQ(c.event.to_json_text(), c.text);
    auto value = c.event.to_json_value();
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->dump(), nlohmann::json::parse(c.text).dump()) << c.text;
  }
}

TEST(EventJson, NumbersOutsideTheSixtyFourBitRangesCannotBeWritten) {
  // Widened before the addition; in 64 bits UINT64_MAX + 1 would wrap to 0, which is in range and
  // would be written.
  const __int128 two_to_64 = static_cast<__int128>(UINT64_MAX) + 1;
  const Event too_big = BootstrapSuccess{two_to_64};
  auto v = too_big.to_json_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "number out of range");
  // Here too the cast comes first, since INT64_MIN - 1 would overflow in 64 bits.
  const Event too_small = StartupCheckpoints{{{"a", static_cast<__int128>(INT64_MIN) - 1}}};
  EXPECT_FALSE(too_small.to_json_value());
  // The upper limit is the unsigned one, so UINT64_MAX itself is written in full, while one below
  // the signed minimum is refused above.
  auto max = Event(DependenciesDownloadSuccess{static_cast<__int128>(UINT64_MAX)}).to_json_value();
  ASSERT_TRUE(max);
  EXPECT_EQ(max->dump(), R"({"_type":"DependenciesDownloadSuccess","duration_millis":18446744073709551615})");
}

// ---------------------------------------------------------------- reading

std::string read_result(std::string_view text) {
  // Brings both outcomes into one text, so a table row needs a single expected value. The angle
  // brackets keep a variant name apart from an error message. The members of the event that was
  // read are not looked at.
  auto r = Event::deserialize_json(text);
  if (!r) return r.error().message();
  return std::string("<") + std::string(r->variant_name()) + ">";
}

TEST(EventJson, ReaderCases) {
  const struct {
    // An event may be an object with _type at any position, or an array with the type first and
    // the members after it in order. Lengths in the array messages do not count the type, so
    // ["AppLaunch",1] has length 1.
    const char* input;
    // Errors met while finding the type carry a position: in {"_type":"appLaunch"} column 20 is
    // the closing quote of the value. Errors in the members carry none. A duration of 5 in
    // BootstrapSuccess is refused as i128, yet StartupCheckpoints with an empty map is read, since
    // no number is reached.
    const char* result;
  } cases[] = {
      {R"({"_type":"AppLaunch","extra":1})", "<AppLaunch>"},
      {R"(["AppLaunch"])", "<AppLaunch>"},
      {R"(["AppLaunch",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"label":"main","event_type":"focus_lost","_type":"WindowEvent"})", "<WindowEvent>"},
      {R"(["WindowEvent","main","destroyed"])", "<WindowEvent>"},
      {R"({"_type":"WindowEvent","label":"main","event_type":{"focus_gained":null}})", "<WindowEvent>"},
      {R"({"_type":"WindowEvent","label":"main","event_type":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"_type":"WindowEvent","label":"main","event_type":"Focus_lost"})",
       "unknown variant `Focus_lost`, expected one of `destroyed`, `focus_gained`, `focus_lost`"},
      {R"({"_type":"WindowEvent","label":"main"})", "missing field `event_type`"},
      {R"({"_type":"WindowEvent","label":"main","label":"x","event_type":"destroyed"})", "duplicate field `label`"},
      {R"({"_type":"appLaunch"})",
       "unknown variant `appLaunch`, expected one of `AppLaunch`, `AppClose`, `StartupCheckpoints`, `PanicHook`, "
       "`SignalRecovery`, `NonFatalError`, `DependenciesDownloadStart`, `DependenciesDownloadSuccess`, "
       "`DependenciesValidationStart`, `DependenciesValidationSuccess`, `BootstrapSuccess`, `BootstrapError`, "
       "`MediaPresetsUpdate`, `MediaFilesAdd`, `MediaFilesExecutionTrigger`, `MediaFilesExecutionFinish`, "
       "`WindowEvent` at line 1 column 20"},
      {R"({})", "missing field `_type` at line 1 column 2"},
      {R"({"_type":"AppClose","_type":"AppClose"})", "duplicate field `_type` at line 1 column 27"},
      {R"({"_type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"("AppLaunch")", "invalid type: string \"AppLaunch\", expected internally tagged enum Event at line 1 column 11"},
      {R"(null)", "invalid type: null, expected internally tagged enum Event at line 1 column 4"},
      {R"([])", "missing field `_type` at line 1 column 2"},
      {R"({"_type":"NonFatalError","message":"m","thread_name":"t","causes":[]})", "<NonFatalError>"},
      {R"({"_type":"NonFatalError","message":"m","thread_name":"t"})", "missing field `causes`"},
      {R"(["PanicHook","m","file","10","5"])",
       "invalid length 4, expected struct variant Event::PanicHook with 5 elements"},
      {R"(["PanicHook","m","file","10","5","t"])", "<PanicHook>"},
      {R"(["PanicHook","m","file","10","5","t",1])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"_type":"PanicHook","message":"m","location_file":"f","location_line":10,"location_column":"5","thread_name":"t"})",
       "invalid type: integer `10`, expected a string"},
      {R"(["StartupCheckpoints"])",
       "invalid length 0, expected struct variant Event::StartupCheckpoints with 1 element"},
      {R"({"_type":"StartupCheckpoints","checkpoints":{}})", "<StartupCheckpoints>"},
      {R"({"_type":"StartupCheckpoints","checkpoints":{"entrypoint":0}})", "i128 is not supported"},
      {R"({"_type":"BootstrapSuccess","duration_millis":5})", "i128 is not supported"},
      {R"({"_type":"BootstrapSuccess"})", "missing field `duration_millis`"},
      {R"({"_type":"BootstrapError","stage":"critical","duration_millis":1})", "i128 is not supported"},
      {R"({"_type":"DependenciesDownloadSuccess","duration_millis":1})", "i128 is not supported"},
      {R"({"_type":"DependenciesValidationSuccess","duration_millis":1})", "i128 is not supported"},
      {R"({"_type":"SignalRecovery","signal_info_raw":"r","signal_value":null})", "<SignalRecovery>"},
      {R"({"_type":"AppLaunch"} x)", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result(c.input), c.result) << c.input;
}

TEST(EventJson, NonFatalErrorReadsBack) {
  // The payload is given as null and the stacktrace is left out; both read as absent and both are
  // written back as null.
  auto minimal = Event::deserialize_json(R"({"_type":"NonFatalError","message":"m","thread_name":"t","causes":["c"],"payload":null})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  const auto* e = minimal->get_if<NonFatalError>();
  EXPECT_FALSE(e->payload);
  EXPECT_FALSE(e->stacktrace);
  EXPECT_EQ(minimal->to_json_text(),
            R"({"_type":"NonFatalError","causes":["c"],"errorMessage":null,"error_debug":null,"error_message":null,"error_name":null,)"
            R"("error_stack":null,"error_stack_lines":null,"message":"m","payload":null,"stacktrace":null,"thread_name":"t"})");

  const std::string full =
      R"({"_type":"NonFatalError","causes":["a","b"],"errorMessage":"E","error_debug":"d","error_message":"e","error_name":"n",)"
      R"("error_stack":"s","error_stack_lines":["l1","l2"],"message":"m","payload":{"b":[1,2.5,null],"a":"x"},)"
      R"("stacktrace":{"frames":[{"function":"f","instruction_addr":"0x1f","lineno":3,"vars":{"k":1}},{}]},"thread_name":"t"})";
  auto back = Event::deserialize_json(full);
  ASSERT_TRUE(back) << back.error().message();
  // errorMessage and error_message are two separate members. They hold E and e here, so a mix-up
  // would show.
  EXPECT_EQ(back->get_if<NonFatalError>()->errorMessage, "E");
  EXPECT_EQ(back->get_if<NonFatalError>()->error_message, "e");
  // The payload keys stand as b, a in the input and come out sorted, so the input is parsed and
  // dumped before comparing. The empty second frame has to survive as {}.
  EXPECT_EQ(back->to_json_text(), nlohmann::json::parse(full).dump());
}

TEST(EventJson, StacktraceReading) {
  // Puts one frame into an event that is otherwise complete, so a failure comes from the frame.
  auto frame_of = [](const std::string& frame) {
    return Event::deserialize_json(R"({"_type":"NonFatalError","message":"m","thread_name":"t","causes":[],"stacktrace":{"frames":[)" +
                                   frame + "]}}");
  };
  // Three spellings of one address: hex text with a capital X, where 1f is 31, a plain number, and
  // decimal text.
  for (const char* addr : {R"("0X1f")", "31", R"("31")"}) {
    auto r = frame_of(std::string(R"({"instruction_addr":)") + addr + "}");
    ASSERT_TRUE(r) << addr << ": " << r.error().message();
    EXPECT_EQ(r->get_if<NonFatalError>()->stacktrace->frames.at(0).instruction_addr, sp::Address{31}) << addr;
  }
  const struct {
    const char* frame;
    const char* message;
  } failures[] = {
      {R"({"instruction_addr":true})", "invalid type: boolean `true`, expected a number or hex string"},
      {R"({"instruction_addr":"0xzz"})", "invalid digit found in string"},
      {R"({"function":"a","function":"b"})", "duplicate field `function`"},
      {R"({"lineno":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& f : failures) {
    auto r = frame_of(f.frame);
    ASSERT_FALSE(r) << f.frame;
    EXPECT_EQ(r.error().message(), f.message) << f.frame;
  }
  // Nested records may be arrays too. The outer brackets are the stack trace, the next pair its
  // list of frames, and the innermost one frame, with function and symbol by position. The frame
  // members that follow may be missing.
  auto array_form = Event::deserialize_json(
      R"({"_type":"NonFatalError","message":"m","thread_name":"t","causes":[],"stacktrace":[[["f","s"]]]})");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->get_if<NonFatalError>()->stacktrace->frames.at(0).symbol, "s");
  // An empty object gives a stack trace that is present but has no frames, which differs from an
  // absent one.
  auto no_frames = Event::deserialize_json(R"({"_type":"NonFatalError","message":"m","thread_name":"t","causes":[],"stacktrace":{}})");
  ASSERT_TRUE(no_frames) << no_frames.error().message();
  EXPECT_TRUE(no_frames->get_if<NonFatalError>()->stacktrace->frames.empty());
}

TEST(EventJson, WrittenEventsReadBackWhereTheReaderTakesThem) {
  // Events that carry a duration are not in this list because the reader refuses the number.
  // StartupCheckpoints can be here only because its map is empty.
  const Event events[] = {
      AppLaunch{}, AppClose{}, DependenciesDownloadStart{}, DependenciesValidationStart{},
      WindowEvent{"settings", WindowEventType::FocusGained}, PanicHook{"p", "f", "1", "2", "t"},
      SignalRecovery{"raw", "6", std::nullopt, "e"}, StartupCheckpoints{},
  };
  for (const Event& e : events) {
    const std::string text = e.to_json_text();
    auto back = Event::deserialize_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(back->to_json_text(), text);
  }
}

}  // namespace
}  // namespace quenlo::features::analytics::events
