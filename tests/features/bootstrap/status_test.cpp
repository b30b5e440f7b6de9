// The status texts byte for byte, and the rule that decides which statuses
// reach the web UI.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "features/bootstrap/bootstrap_support.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "service/kv_store/kv_database.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::bootstrap::test {
namespace {

using DT = DownloaderStatus::Type;
using VT = ValidationStatus::Type;

// Message and details stay empty; the expected texts show that a progress entry writes its
// percentage and leaves those two out.
DownloaderStatus progress(float percentage) {
  return {.type = DT::Progress, .percentage = percentage, .message = {}, .details = {}};
}

// A status and the exact text it must become. The text is compared as a string, so key order,
// spacing and number format all count.
struct TextCase {
  const char* name;
  Status status;
  std::string text;
};

// Needs no runtime or app, because turning a status into text is a plain function call.
class StatusText : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusText, IsCompactWithEveryObjectSorted) {
  const auto& c = GetParam();
  // The conversion can fail, so the result is checked before it is dereferenced below.
  auto text = to_json_text(c.status);
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, c.text);
  // The golden text is itself sorted and compact.
  EXPECT_EQ(nlohmann::json::parse(c.text).dump(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusText,
    ::testing::Values(
        TextCase{"validation_critical", status::ValidationCritical{}, R"({"type":"VALIDATION_CRITICAL"})"},
        TextCase{"critical_error",
                 status::ValidationCriticalError{
                     "some-statuses-failed",
                     {{"feature_usersettings", BootstrapResult::error("init-error", "a\nb \"c\"")},
                      {"feature_analytics", BootstrapResult::skipped()},
                      {"feature_mf", BootstrapResult::success()}}},
                 R"({"message":"some-statuses-failed","statuses":{"feature_analytics":{"type":"SKIPPED"},)"
                 R"("feature_mf":{"type":"SUCCESS"},"feature_usersettings":{"details":"a\nb \"c\"",)"
                 R"("message":"init-error","type":"ERROR"}},"type":"VALIDATION_CRITICAL_ERROR"})"},
        TextCase{"validation_with_an_empty_map", status::DepsValidation{true, {}},
                 R"({"isAfterDownloading":true,"statuses":{},"type":"DEPS_VALIDATION"})"},
        TextCase{"validation_error",
                 status::DepsValidationError{false,
                                             "deps-validation-error",
                                             {{"pdftoppm", {VT::Validating, {}, {}}},
                                              {"ffmpeg", {VT::Error, "", ""}},
                                              {"exiftool", {VT::Queued, {}, {}}},
                                              {"cwebp", {VT::Success, {}, {}}}}},
                 R"({"isAfterDownloading":false,"message":"deps-validation-error","statuses":{)"
                 R"("cwebp":{"type":"SUCCESS"},"exiftool":{"type":"QUEUED"},)"
                 R"("ffmpeg":{"details":"","message":"","type":"ERROR"},"pdftoppm":{"type":"VALIDATING"}},)"
                 R"("type":"DEPS_VALIDATION_ERROR"})"},
        TextCase{"downloading_42_per_cent", status::DepsDownloading{{{"ffmpeg", progress(42)}}},
                 R"({"statuses":{"ffmpeg":{"percentage":42.0,"type":"PROGRESS"}},"type":"DEPS_DOWNLOADING"})"},
        TextCase{"whole_percentage_has_a_point", status::DepsDownloading{{{"a", progress(100)}}},
                 R"({"statuses":{"a":{"percentage":100.0,"type":"PROGRESS"}},"type":"DEPS_DOWNLOADING"})"},
        TextCase{"percentage_is_the_widened_float", status::DepsDownloading{{{"a", progress(0.1F)}}},
                 R"({"statuses":{"a":{"percentage":0.10000000149011612,"type":"PROGRESS"}},)"
                 R"("type":"DEPS_DOWNLOADING"})"},
        TextCase{"not_a_number_is_null",
                 status::DepsDownloading{{{"a", progress(std::numeric_limits<float>::quiet_NaN())},
                                          {"b", progress(std::numeric_limits<float>::infinity())}}},
                 R"({"statuses":{"a":{"percentage":null,"type":"PROGRESS"},)"
                 R"("b":{"percentage":null,"type":"PROGRESS"}},"type":"DEPS_DOWNLOADING"})"},
        TextCase{"downloading_error",
                 status::DepsDownloadingError{"deps-downloading-error",
                                              {{"b", {DT::Start, 0, {}, {}}},
                                               {"a", {DT::Error, 0, "m", "d"}},
                                               {"c", {DT::Queued, 0, {}, {}}},
                                               {"d", {DT::Success, 0, {}, {}}}}},
                 R"({"message":"deps-downloading-error","statuses":{"a":{"details":"d","message":"m",)"
                 R"("type":"ERROR"},"b":{"type":"START"},"c":{"type":"QUEUED"},"d":{"type":"SUCCESS"}},)"
                 R"("type":"DEPS_DOWNLOADING_ERROR"})"},
        TextCase{"success", status::Success{}, R"({"type":"SUCCESS"})"}),
    test_support::CaseName());

// ---------------------------------------------------------------- repeats

struct Emit {
  Status status;
  // When true, the status is sent even if it equals the one before it.
  bool force;
};

// A sequence of emits on one bootstrapper and what must reach the app; sent is shorter than emits
// when repeats are dropped.
struct RepeatCase {
  const char* name;
  std::vector<Emit> emits;
  std::vector<std::string> sent;  // the "type" of each status sent
};

// Two statuses that differ from each other, so a sequence can mix repeats with real changes.
const Status kS = status::Success{};
const Status kT = status::DepsDownloading{{{"a", progress(1)}}};

// GoogleTest builds a new fixture for each case, so each sequence begins with a bootstrapper that
// has emitted nothing and an app that has recorded nothing. db_ comes before bootstrapper_ because
// the storage is created from it.
class Repeats : public BootstrapFixture, public ::testing::WithParamInterface<RepeatCase> {
 protected:
  // Never opened: emitting touches no table.
  service::kv_store::KvDatabase db_{"/nonexistent/stores.db", false, {}};
  // The factory returns no features; these tests call emit_state directly and never start a run.
  Bootrstrapper bootstrapper_{app_, storage::Storage::create(db_, "bootstrapper").value(),
                              [](shell::App&) { return delegate_critical::Delegates(); }};
};

// Drives emit_state from the test thread and checks three things: which statuses were sent, under
// which event name, and which status is kept as the current one.
TEST_P(Repeats, OnlyAChangedOrForcedStatusIsSent) {
  const auto& c = GetParam();
  // The app is read straight after this loop without a wait, so emit_state has to deliver before
  // it returns.
  for (const auto& e : c.emits) bootstrapper_.emit_state(e.status, e.force);
  EXPECT_EQ(app_.status_types(), c.sent);
  for (const auto& e : app_.emitted()) EXPECT_EQ(e.event, "bootstrapper-statuses");
  // The last status is kept whether or not it was sent.
  EXPECT_EQ(bootstrapper_.current_status(), c.emits.back().status);
}

// A status is compared with the one just before it, not with all that were sent: in the
// alternation the third status equals the first, yet it is sent. A forced status also becomes the
// one to compare with: of three equal statuses emitted forced, unforced, forced, the middle one is
// dropped and two are sent. A new bootstrapper has nothing to repeat, so even VALIDATION_CRITICAL
// goes out unforced as its first status.
INSTANTIATE_TEST_SUITE_P(
    Table, Repeats,
    ::testing::Values(
        RepeatCase{"twice_unforced_sends_once", {{kS, false}, {kS, false}}, {"SUCCESS"}},
        RepeatCase{"twice_forced_sends_twice", {{kS, true}, {kS, true}}, {"SUCCESS", "SUCCESS"}},
        RepeatCase{"alternation_sends_all", {{kS, false}, {kT, false}, {kS, false}},
                   {"SUCCESS", "DEPS_DOWNLOADING", "SUCCESS"}},
        RepeatCase{"first_status_of_a_new_bootstrapper_is_sent_unforced",
                   {{status::ValidationCritical{}, false}}, {"VALIDATION_CRITICAL"}},
        RepeatCase{"unforced_repeat_after_a_forced_one_is_dropped", {{kT, true}, {kT, false}, {kT, true}},
                   {"DEPS_DOWNLOADING", "DEPS_DOWNLOADING"}}),
    test_support::CaseName());

// The table above looks at the "type" alone; this test checks the complete payload that travels
// with the event.
TEST_F(BootstrapFixture, TheEventCarriesTheStatusObject) {
  // The path does not exist, which does no harm because emitting does not open the database.
  service::kv_store::KvDatabase db{"/nonexistent/stores.db", false, {}};
  Bootrstrapper bootstrapper(app_, storage::Storage::create(db, "bootstrapper").value(),
                             [](shell::App&) { return delegate_critical::Delegates(); });
  // Sent although it is not forced, being the first status of this bootstrapper.
  bootstrapper.emit_state(kT, false);
  const auto emitted = app_.emitted();
  // Stops the test before the index below when nothing was sent.
  ASSERT_EQ(emitted.size(), 1u);
  // The payload is the status object itself, with no wrapper around it, and the percentage 1 is
  // written as 1.0.
  EXPECT_EQ(emitted[0].text, R"({"statuses":{"a":{"percentage":1.0,"type":"PROGRESS"}},"type":"DEPS_DOWNLOADING"})");
}

}  // namespace
}  // namespace quenlo::features::bootstrap::test
