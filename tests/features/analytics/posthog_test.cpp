/*
 * Checks how analytics events become PostHog events and where their common properties come from.
 * Most mapping tests send an event through map() with fixed common properties and a fixed time,
 * then inspect the serialized JSON body, so mapping and serialization are tested together. Smaller
 * groups cover number parsing, local timestamps, device ids and the run time counter. The storage
 * tests run against a table to show when a device id is kept and when it is made anew.
 */
#include "features/analytics/posthog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "corvane/init/main_window_status.hpp"
#include "features/analytics/storage/storage.hpp"
#include "features/analytics/storage/storage_support.hpp"
#include "service/posthog/serializer.hpp"

namespace quenlo::features::analytics::posthog {
namespace {

using nlohmann::json;
namespace ph = service::posthog;

// All values are constant so that whole objects can be compared. The missing window status is
// expected to serialize as hidden.
CommonProperties fixed_common() {
  return {.distinct_id = "device_id_x", .timestamp = "2026-01-02T03:04:05.000006Z", .lib = "lib", .lib_version = "1.0.0",
          .library = "lib", .library_version = "1.0.0", .app_env = "production", .app_runtime_millis = 7,
          .main_window_status = std::nullopt};
}

json body_of(const ph::PosthogEvent& event) { return json::parse(event.serialize("k")->body); }

// The time is in the same unit as the signal timestamps and matters just for signal reports, so
// other tests leave it at the default.
json map(events::Event event, std::uint64_t now = 1000) {
  auto mapped = map_event_with(fixed_common(), std::move(event), now);
  EXPECT_TRUE(mapped);
  // One dereference opens the result and the second reaches the event it holds.
  return body_of(**mapped);
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // tzset() is needed after each change because the C library keeps the zone it has already read.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Tells a TZ that was unset from one that had a value, so the tests that follow see the
  // environment as it was.
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct NumberCase {
  const char* name;
  const char* text;
  std::optional<std::uint32_t> value;
};

class ParseUnsigned : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseUnsigned, ReadsDecimalWithOptionalPlus) {
  EXPECT_EQ(parse_unsigned<std::uint32_t>(GetParam().text), GetParam().value);
}

// 4294967295 is the largest 32-bit value and is read; one more gives no value instead of wrapping.
// A single leading plus is accepted, but a sign alone, a second plus or trailing letters make the
// whole text unreadable.
INSTANTIATE_TEST_SUITE_P(Texts, ParseUnsigned,
                         ::testing::Values(NumberCase{"plain", "12", 12}, NumberCase{"plus", "+100", 100},
                                           NumberCase{"empty", "", std::nullopt},
                                           NumberCase{"lone_plus", "+", std::nullopt},
                                           NumberCase{"minus", "-5", std::nullopt},
                                           NumberCase{"letters", "abc", std::nullopt},
                                           NumberCase{"two_plus", "++1", std::nullopt},
                                           NumberCase{"max", "4294967295", 4294967295u},
                                           NumberCase{"too_large", "4294967296", std::nullopt},
                                           NumberCase{"trailing", "5x", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339Local, OffsetZeroIsZAndOthersAreNumeric) {
  // The 42 microseconds check that the fraction is padded to six digits, giving .000042.
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'042LL));
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(rfc3339_local(t), "2023-11-14T22:13:20.000042Z");
  }
  {
    // POSIX zone texts count westward, so XST-2 lies two hours ahead of UTC: 22:13 becomes 00:13
    // on the next day with offset +02:00.
    ScopedTz tz("XST-2");
    EXPECT_EQ(rfc3339_local(t), "2023-11-15T00:13:20.000042+02:00");
  }
  {
    // Five and a half hours behind UTC, so 22:13 becomes 16:43 on the same day; the half hour
    // checks the minutes of the offset.
    ScopedTz tz("YST5:30");
    EXPECT_EQ(rfc3339_local(t), "2023-11-14T16:43:20.000042-05:30");
  }
}

TEST(DeviceId, PrefixAnd48Alphanumerics) {
  const std::string id = make_device_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("device_id_[A-Za-z0-9]{48}"))) << id;
  // Two calls must differ, so the id cannot be derived from something fixed about the machine.
  EXPECT_NE(id, make_device_id());
}

TEST(MapEvent, LaunchCarriesTheCommonPropertiesAsItsProperties) {
  json body = map(events::AppLaunch{});
  EXPECT_EQ(body["event"], "desktop.quenlo.launch");
  // The comparison covers the whole object, so any additional property on a launch event would
  // fail here.
  json expected = ph::to_json_object(fixed_common());
  EXPECT_EQ(body["properties"], expected);
  EXPECT_EQ(body["properties"]["main_window_status"], (json{{"type", "hidden"}}));
  auto mapped = map_event_with(fixed_common(), events::AppLaunch{}, 0);
  // A launch is a priority event, while a window event is not.
  EXPECT_TRUE((*mapped)->is_priority());
  EXPECT_FALSE((*map_event_with(fixed_common(), events::WindowEvent{}, 0))->is_priority());
}

TEST(MapEvent, OwnMembersAreKeptAndCommonOnesWin) {
  json body = map(events::BootstrapError{.stage = "critical", .duration_millis = 12});
  EXPECT_EQ(body["event"], "desktop.quenlo.bootstrap.error");
  EXPECT_EQ(body["properties"]["stage"], "critical");
  EXPECT_EQ(body["properties"]["duration_millis"], 12);
  // The event's type tag decides the event name and must not leak into the properties.
  EXPECT_FALSE(body["properties"].contains("_type"));
}

// Paths are reduced to "file" plus their extension, both in the location and inside the message:
// /Users/someone/src/app.src becomes file.src, and /home/u/x.txt becomes file.txt.
TEST(MapEvent, PanicLocationAndFrame) {
  json body = map(events::PanicHook{.message = "bad /home/u/x.txt",
                                    .location_file = "/Users/someone/src/app.src",
                                    .location_line = "12",
                                    .location_column = "5",
                                    .thread_name = "worker"});
  json props = body["properties"];
  EXPECT_EQ(body["event"], "$exception");
  EXPECT_EQ(props["location"], "file.src:12:5");
  EXPECT_EQ(props["thread_name"], "worker");
  json ex = props["$exception_list"][0];
  EXPECT_EQ(ex["type"], "panic unwind file.src:12:5");
  EXPECT_EQ(ex["value"], "bad file.txt");
  EXPECT_EQ(ex["mechanism"], (json{{"handled", true}, {"synthetic", false}}));
  // The frame carries line and column as numbers, whereas the location above keeps them as text.
  EXPECT_EQ(ex["stacktrace"]["frames"][0],
            (json{{"platform", "custom"}, {"lang", "cpp"}, {"function", std::string(kPanicFrameFunction)},
                  {"filename", "file.src"}, {"lineno", 12}, {"colno", 5}}));
}

// The location repeats the given texts unchanged, while the frame needs numbers: "x" cannot be
// read and becomes 0, and "+3" is read as 3.
TEST(MapEvent, PanicWithUnreadableLineGivesZeroButKeepsTheText) {
  json props = map(events::PanicHook{.message = "m", .location_file = "a.rs", .location_line = "x",
                                     .location_column = "+3", .thread_name = "t"})["properties"];
  EXPECT_EQ(props["location"], "a.rs:x:+3");
  EXPECT_EQ(props["$exception_list"][0]["stacktrace"]["frames"][0]["lineno"], 0);
  EXPECT_EQ(props["$exception_list"][0]["stacktrace"]["frames"][0]["colno"], 3);
}

// The age is the current time minus the signal's time, 160 - 100 = 60, and is sent as text. A
// missing recovery error is sent as "unknown", and the exception list stays empty.
TEST(MapEvent, SignalReportAge) {
  json props = map(events::SignalRecovery{.signal_info_raw = "Ok(\"signal=6 timestamp=+100\")",
                                          .signal_value = "6",
                                          .signal_timestamp = "+100",
                                          .signal_recovery_error = std::nullopt},
                   160)["properties"];
  EXPECT_EQ(props["seconds_since_timestamp"], "60");
  EXPECT_EQ(props["signal_value"], "6");
  EXPECT_EQ(props["signal_recovery_error"], "unknown");
  EXPECT_EQ(props["$exception_list"], json::array());

  auto signal = [](const char* raw, std::optional<std::string> ts) {
    events::SignalRecovery s;
    s.signal_info_raw = raw;
    s.signal_timestamp = std::move(ts);
    return s;
  };
  // Without a timestamp the age is counted from zero, so it equals the current time.
  json none = map(signal("Err(x)", std::nullopt), 1234)["properties"];
  EXPECT_EQ(none["signal_timestamp"], "unknown");
  EXPECT_EQ(none["seconds_since_timestamp"], "1234");
  // A timestamp that cannot be read as an unsigned number is treated like a missing one.
  json bad = map(signal("r", "-5"), 9)["properties"];
  EXPECT_EQ(bad["seconds_since_timestamp"], "9");
  json future = map(signal("r", "500"), 9)["properties"];
  EXPECT_EQ(future["seconds_since_timestamp"], "0") << "a time after now saturates";
}

// The second cause is a path, so tests that use the causes also show that they are scrubbed.
events::NonFatalError error_event() {
  events::NonFatalError e;
  e.message = "some-step";
  e.thread_name = "main";
  e.causes = {"a", "/tmp/b.txt"};
  return e;
}

// An error message of spaces alone counts as blank, so the value is built from the causes, one
// numbered line each, starting at 0.
TEST(MapEvent, ErrorValueFromCausesWhenThePrimaryTextIsBlank) {
  auto e = error_event();
  e.error_message = "   ";
  json ex = map(e)["properties"]["$exception_list"][0];
  EXPECT_EQ(ex["value"], "0: a\n1: file.txt");
  EXPECT_EQ(ex["type"], "some-step");
  // An event without a stack trace leaves the member out altogether.
  EXPECT_FALSE(ex.contains("stacktrace"));
}

TEST(MapEvent, ErrorValueFromErrorMessageScrubbed) {
  auto e = error_event();
  // errorMessage and error_message are separate members; this one is used as the exception value
  // and is also sent under its own name.
  e.errorMessage = "bad /Users/x/y.mov";
  json props = map(e)["properties"];
  EXPECT_EQ(props["$exception_list"][0]["value"], "bad file.mov");
  EXPECT_EQ(props["errorMessage"], "bad file.mov");
  EXPECT_EQ(props["causes"], (json{"a", "file.txt"}));
}

// Payload members are spread into the top-level properties, where a clash is settled in favour of
// the event's own thread name. Texts are scrubbed; the number passes through.
TEST(MapEvent, ThreadNameWinsOverThePayloadsAndPayloadIsScrubbed) {
  auto e = error_event();
  e.payload = json{{"thread_name", "theirs"}, {"path", "/home/u/f.png"}, {"n", 3}};
  json props = map(e)["properties"];
  EXPECT_EQ(props["thread_name"], "main");
  EXPECT_EQ(props["path"], "file.png");
  EXPECT_EQ(props["n"], 3);
}

TEST(MapEvent, FramesWithoutFunctionAreUnknown) {
  auto e = error_event();
  stacktrace_parser::Frame named;
  named.function = "f";
  named.filename = "/home/u/src/a.cpp";
  // One above the 32-bit range plus seven: the frame keeps the low 32 bits, so 7 is sent.
  named.lineno = (1ull << 32) + 7;
  named.colno = 2;
  named.module = "m";
  // Left empty on purpose: the missing function becomes "__unknown", and file, line, column and
  // module are omitted.
  stacktrace_parser::Frame anonymous;
  e.stacktrace = stacktrace_parser::Stacktrace{{named, anonymous}};
  json frames = map(e)["properties"]["$exception_list"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (json{{"platform", "custom"}, {"lang", "cpp"}, {"function", "f"}, {"filename", "file.cpp"},
                             {"lineno", 7}, {"colno", 2}, {"module", "m"}}));
  EXPECT_EQ(frames[1], (json{{"platform", "custom"}, {"lang", "cpp"}, {"function", "__unknown"}}));
}

using CommonPropertiesTest = test::StorageFixture;

// The first call stores the id it makes, and the second call reads it back. The null window cell
// leaves the status empty.
TEST_F(CommonPropertiesTest, DeviceIdIsMadeOnceAndKept) {
  auto now = std::chrono::system_clock::now();
  auto first = rt.run(common_properties(storage, "lib", "9.9.9", nullptr, now));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(first->distinct_id, std::regex("device_id_[A-Za-z0-9]{48}")));
  auto stored = rt.run(storage->store().get<std::string>("device_id"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, first->distinct_id);
  auto second = rt.run(common_properties(storage, "lib", "9.9.9", nullptr, now));
  EXPECT_EQ(second->distinct_id, first->distinct_id);
  EXPECT_EQ(second->lib, "lib");
  EXPECT_EQ(second->library_version, "9.9.9");
  EXPECT_EQ(second->app_env, "production");
  EXPECT_FALSE(second->main_window_status);
}

TEST_F(CommonPropertiesTest, StoredIdOfAnyFormAndShownWindow) {
  // An id already stored is used as it is, without checking it against the generated form.
  ASSERT_TRUE(rt.run(storage->store().set(std::string("device_id"), std::string("anything"))));
  auto cell = std::make_shared<corvane::init::MainWindowStatusCell>();
  cell->set(corvane::init::MainWindowSize{880, 740});
  auto props = rt.run(common_properties(storage, "l", "v", cell, std::chrono::system_clock::now()));
  EXPECT_EQ(props->distinct_id, "anything");
  EXPECT_EQ(ph::to_json_object(*props)["main_window_status"], (json{{"type", "shown"}, {"width", 880}, {"height", 740}}));
}

// A failing read or write of the id does not fail the call: properties still come back, but with a
// new id each time, since nothing could be kept.
TEST_F(CommonPropertiesTest, UnreadableTableGivesAFreshIdEachTime) {
  // The storage object is created but its table is not, so access to the id fails.
  auto missing = std::make_shared<storage::Storage>(storage::Storage::create(db, "never_created").value());
  auto now = std::chrono::system_clock::now();
  auto a = rt.run(common_properties(missing, "l", "v", nullptr, now));
  auto b = rt.run(common_properties(missing, "l", "v", nullptr, now));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->distinct_id, b->distinct_id);
}

TEST(RuntimeMillis, ZeroBeforeTheStart) {
  // The clock's epoch lies before the program's start, and the difference is held at zero instead
  // of wrapping round.
  EXPECT_EQ(runtime_millis_since_start(std::chrono::system_clock::time_point{}), 0u);
  // Five seconds ahead should give about 5000 or more; the bound of 4000 leaves a second of slack.
  EXPECT_GT(runtime_millis_since_start(std::chrono::system_clock::now() + std::chrono::seconds(5)), 4000u);
}

}  // namespace
}  // namespace quenlo::features::analytics::posthog
