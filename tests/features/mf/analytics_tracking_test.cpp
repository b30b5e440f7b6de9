// The queue's usage events, built from a handler over real settings and
// presets stores and captured by a recording analytics client.
#include "features/mf/analytics_tracking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <map>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvane/config/config.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/usersettings/storage.hpp"
#include "support/case_name.hpp"
#include "support/command.hpp"

namespace quenlo::features::mf::analytics {
namespace {

namespace engine = ext::engine;
namespace ev = features::analytics::events;
namespace mp = mediapresets;
using engine::Job;
using engine::state_jobs::Clock;
using nlohmann::json;
using std::chrono::milliseconds;

// Reads the whole expected-output file and strips its trailing newlines, as jq_sorted() does with
// jq's output, so the two compare equal byte for byte. A file that cannot be opened gives an empty
// string, which shows up as a failed comparison.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ANALYTICS_GOLDEN_DIR) + "/" + name + ".json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const engine::JobStage kLastStage{"encode", 0, 1, "ffmpeg"};

// The path here has no ".mp4", unlike the default in add(). The two need not agree, because add()
// files the job under its id. Passing nullopt for the values gives a job that completed without
// saying what it wrote.
Job completed_job(const std::string& id, std::optional<engine::JobSharedValues> shared) {
  return Job{Job::Completed{id, "/in/" + id, kLastStage, std::move(shared), std::nullopt}};
}

// One output file for the id; `size` is the output's size in bytes, separate from the input size
// given to add().
engine::JobSharedValues output_of(const std::string& id, std::uint64_t size) {
  return engine::JobSharedValues{"/in/" + id, std::vector<engine::OutputFileInfo>{{"/out/" + id + ".mp4", size}}};
}

class AnalyticsTracking : public mp::test::PresetsFixture {
 protected:
  // Preset "a" is stored but not selected, so each test decides whether a settings snapshot can be
  // taken. The manifest, the preset items and the settings table are all in place before the
  // handler is created over them.
  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    put(std::string(mp::storage::kItemsKey), mp::test::Items{mp::test::item("a", "A", 0)});
    ASSERT_TRUE(block_on(user_settings.init_table()));
    // Handler::create takes a database, so it gets one on a placeholder path; the events tested
    // here come from the three stores and the engine's state.
    ext::sql::Database extensions("extensions", "/nonexistent/extensions.db", false,
                                  {service::sql::encryption_key::DatabaseEncryptionKey(), secure, nullptr});
    // The handler gets copies of the fixture's stores. Tests still write through the originals
    // after SetUp, for instance in select_preset(), and rely on the handler seeing it, so a copy
    // must go on reading the same underlying data.
    Handler::Stores stores;
    stores.user_settings = std::make_shared<const usersettings::storage::Storage>(user_settings);
    stores.media_presets = std::make_shared<const mp::storage::Storage>(presets);
    stores.manifest = std::make_shared<const remote_config_manifest::storage::Storage>(store);
    handler = Handler::create(app_, extensions, std::move(stores));
  }

  // Without a selected preset the settings snapshot cannot be taken.
  void select_preset() { put(std::string(mp::storage::kSelectedIdKey), std::string("a")); }

  // Queues a file and, when a job is given, puts that job in the engine under the same id. An
  // empty path becomes "/in/<id>.mp4". The size is simply stated, so nothing has to exist on disk.
  void add(const std::string& id, std::uint64_t size, std::optional<Job> job = std::nullopt,
           std::string path = {}, MediaFileSource source = source::AppMenu{}) {
    // The media type is Video whatever the path's extension; tests of typing by extension go
    // through InputFile instead.
    MediaFile file{.id = id,
                   .input_path = path.empty() ? "/in/" + id + ".mp4" : std::move(path),
                   .thumbnail_path = std::nullopt,
                   .presets_global = std::nullopt,
                   .input_file_size = size,
                   .has_source_settings_override = false,
                   .media_type = MediaType::Video,
                   .file_source = std::move(source)};
    handler->insert_file(file);
    if (job) {
      handler->engine()->jobs.insert(id, *job);
    }
  }

  // Records both ends of a job with given time points instead of reading a clock, so durations
  // come out exact: t0 and t0 + 4200 ms give 4200 ms.
  void finished(const std::string& id, Clock::time_point start, Clock::time_point finish) {
    handler->engine()->durations.mark_started(id, start);
    handler->engine()->durations.mark_finished(id, finish);
  }

  // The tracked events of one variant, in the order they were tracked.
  template <class T>
  std::vector<T> tracked() {
    // Events of other types are skipped without notice. A test that must show nothing else was
    // sent has to look at tracked_so_far() itself.
    std::vector<T> out;
    for (const auto& event : tracked_so_far())
      if (const T* e = event.get_if<T>()) out.push_back(*e);
    return out;
  }

  // The value's text in its written order, sorted by jq.
  std::string jq_sorted(const std::string& text) {
    const std::string file = dir / "value.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // jq opens the file.
    std::ofstream(file) << text;
    // -S sorts the keys and -c puts the value on one line, the form the golden files are kept in.
    // The comparison then depends on the content and not on the order in which the codec writes
    // its fields.
    auto sorted = test_support::command_output("jq -S -c . " + file);
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here
    // and the empty string below carries on to the caller's comparison.
    EXPECT_TRUE(sorted) << "jq failed";
    std::string out = sorted.value_or("");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Must stay declared above user_settings, whose initializer dereferences it; members are
  // initialized in the order of their declaration.
  std::shared_ptr<const corvane::config::models::QuenloConfig> full_config =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  usersettings::storage::Storage user_settings =
      usersettings::storage::Storage::create(app_, db, *full_config).value();
  // Empty until SetUp has filled the stores.
  std::shared_ptr<Handler> handler;
  // A fixed instant, 438,000 hours after the clock's epoch. Tests place triggers, starts and
  // finishes relative to it, so no result depends on when or how fast they run.
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

// ---------------------------------------------------------------- the file records

TEST_F(AnalyticsTracking, BuiltRecordSortedByJqIsTheCompressedMovExample) {
  if (!test_support::have_command("jq")) GTEST_SKIP() << "jq is not installed";
  // The output is a quarter of the input (384,000 of 1,536,000 bytes), and the extension is in
  // upper case. Changing any of these values, the sources or the 4200 ms below means changing the
  // golden file too.
  add("file_a", 1536000, completed_job("file_a", output_of("file_a", 384000)), "/in/Clip.MOV",
      source::MainWindow{false});
  finished("file_a", t0, t0 + milliseconds(4200));
  const ev::MediaFileExecutionSource triggered =
      ev::execution_source::Triggered{ev::trigger_source::WebBottomBarCompressButton{}};
  handler->set_execution_sources({"file_a"}, triggered);

  // No preset is selected in this test: the file records can be built without the settings
  // snapshot that the whole events need.
  const auto infos = calculate_file_info(*handler);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(jq_sorted(codec::to_json_text(infos.front())), golden("media_file_info"));
}

TEST_F(AnalyticsTracking, TriggerEventCarriesEveryFileWithItsExecutionSource) {
  if (!test_support::have_command("jq")) GTEST_SKIP() << "jq is not installed";
  select_preset();
  add("file_a", 10);
  // file_a has no job at all and file_b only a queued one, so the event must list files whether or
  // not the engine has work for them. The sizes differ because they identify the records below.
  add("file_b", 20, Job{Job::Queued{"file_b", "/in/file_b.mp4"}});
  const ev::MediaFilesTriggerSource source = ev::trigger_source::HandleNewFilesTriggerIfIdle{
      .no_new_files = false, .files_source = source::PopoverWindow{}, .replace_with_popover_files = true};
  const ev::MediaFileExecutionSource triggered = ev::execution_source::Triggered{source};
  const ev::MediaFileExecutionSource queued = ev::execution_source::QueuedWhileProcessing{source::WatchDirectories{}};
  handler->set_execution_sources({"file_a"}, triggered);
  handler->set_execution_sources({"file_b"}, queued);

  // This tracker returns its result to the caller, whereas a failure of the added or finished
  // tracker is seen as a tracked error report.
  auto result = block_on(track_execution_trigger(*handler, source));
  ASSERT_TRUE(result) << result.error().render();

  auto events = tracked<ev::MediaFilesExecutionTrigger>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, source);
  // Keyed by input size, so the check does not depend on the order of the records. Two files of
  // equal size would overwrite each other here, hence 10 and 20.
  std::map<std::uint64_t, std::optional<ev::MediaFileExecutionSource>> by_size;
  for (const auto& info : events[0].media_files) by_size[info.input_size] = info.execution_source;
  EXPECT_EQ(by_size,
            (std::map<std::uint64_t, std::optional<ev::MediaFileExecutionSource>>{{10, triggered}, {20, queued}}));
  // No user setting has been written since init_table(), so apart from the selected preset the
  // snapshot holds the defaults.
  EXPECT_EQ(jq_sorted(codec::to_json_text(events[0].processing_settings)), golden("processing_settings_defaults"));
}

// ---------------------------------------------------------------- the added files

TEST_F(AnalyticsTracking, AddedEventDescribesEachSupportedFile) {
  select_preset();
  std::ofstream(dir / "Clip.MP4") << "12345";
  std::ofstream(dir / "notes") << "abc";
  // Three kinds of file: one with a known extension, one without an extension, and "gone.png",
  // which is never created. The last must still be described, with a type from its name and a null
  // size.
  std::vector<InputFile> files(3);
  files[0].absolutePath = dir / "Clip.MP4";
  // An empty object counts as having global presets; only an absent value gives false.
  files[0].presetsGlobal = json::object();
  files[1].absolutePath = dir / "notes";
  files[2].absolutePath = dir / "gone.png";

  // The 7 is the caller's own count of what was added and is passed through; the supported count,
  // 3, comes from the list of files.
  block_on(track_files_added(*handler, source::MainWindow{true}, 7, files));

  auto events = tracked<ev::MediaFilesAdd>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, MediaFileSource(source::MainWindow{true}));
  EXPECT_EQ(events[0].input_files_count, 7u);
  EXPECT_EQ(events[0].supported_input_files_count, 3u);
  auto written = codec::to_json_value(events[0].input_files);
  ASSERT_TRUE(written);
  // No file had parameters: their summaries are null.
  const std::string none = R"("enable_copy_fs_metadata":null,"has_file_params":false,)";
  const std::string no_choices = R"("input_file_behaviour_params":null,)";
  const std::string no_output = R"("output_file_directory":null,"output_file_name":null)";
  // The keys are expected in alphabetical order. "Clip.MP4" gives the lowered "mp4" and 5 bytes as
  // "5.00 B"; "notes" gives the extension "_empty" and no media type.
  EXPECT_EQ(written->dump(),
            "[{" + none + R"("has_presets_global":true,"has_presets_override":false,)" + no_choices +
                R"("input_file_extension":"mp4","input_size":5,"input_size_readable":"5.00 B","media_type":"video",)" +
                no_output + "},{" + none + R"("has_presets_global":false,"has_presets_override":false,)" +
                no_choices +
                R"("input_file_extension":"_empty","input_size":3,"input_size_readable":"3.00 B","media_type":null,)" +
                no_output + "},{" + none + R"("has_presets_global":false,"has_presets_override":false,)" +
                no_choices +
                R"("input_file_extension":"png","input_size":null,"input_size_readable":null,"media_type":"image",)" +
                no_output + "}]");
}

// A file the scan took has the type the scan gave it: the extension lowered
// with the full case mapping, a name without "." looked up whole.
TEST_F(AnalyticsTracking, AddedFilesAreTypedAsTheScanTypesThem) {
  put_manifest(remote_config_manifest::test::document({{"presets_options", mp::test::kOptions},
                                                       {"predefined_presets", mp::test::kPredefined},
                                                       {"media_types_mapping", R"({"mp4":"video","\u00e9ps":"pdf"})"}}));
  const std::vector<std::pair<std::string, std::optional<MediaType>>> cases{
      {"CLIP.MP4", MediaType::Video},
      {"scan.\xC3\x89PS", MediaType::Pdf},  // "ÉPS"
      {"MP4", MediaType::Video},
      {"notes", std::nullopt},
  };
  // None of these files is created, so the type must come from the name alone.
  std::vector<InputFile> files(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) files[i].absolutePath = dir / cases[i].first;

  auto infos = block_on(input_files_info(*handler, files));
  ASSERT_TRUE(infos) << infos.error().render();
  // Stops here on a wrong count, since the loop below indexes both lists together.
  ASSERT_EQ(infos->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*infos)[i].media_type, cases[i].second) << cases[i].first;
}

// With a preset selected, a missing snapshot cannot be what keeps the event back. Checking
// everything tracked also rules out an error report.
TEST_F(AnalyticsTracking, AnEmptyAddTracksNothing) {
  select_preset();
  block_on(track_files_added(*handler, source::AppMenu{}, 0, {}));
  EXPECT_TRUE(tracked_so_far().empty());
}

// ---------------------------------------------------------------- the finished run

struct FinishCase {
  const char* name;
  std::optional<Job> second_job;  // the first file's job is completed with an output
  milliseconds last_finish;       // after the start
  milliseconds trigger_at;        // after the start
  // Either 0 or 1; with 0 the duration below is not looked at.
  std::size_t events;
  std::uint64_t duration_millis;
};

class FinishEvent : public AnalyticsTracking, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishEvent, IsSentOnlyForACompletedRunWithEveryOutput) {
  const auto& c = GetParam();
  select_preset();
  // The duration runs from the trigger to the latest finish, not from the first job's start. In
  // the first case file_b ends last at 3000 ms and the trigger is at 500 ms, which gives 2500.
  handler->engine()->durations.mark_triggered(t0 + c.trigger_at);
  add("file_a", 10, completed_job("file_a", output_of("file_a", 5)));
  finished("file_a", t0, t0 + milliseconds(1000));
  add("file_b", 10, c.second_job);
  finished("file_b", t0, t0 + c.last_finish);

  block_on(track_execution_finished_if_completed(*handler));

  auto events = tracked<ev::MediaFilesExecutionFinish>();
  ASSERT_EQ(events.size(), c.events);
  if (c.events == 0) return;
  EXPECT_EQ(events[0].duration_millis, c.duration_millis);
  // Both files are reported, also when the second one failed.
  EXPECT_EQ(events[0].media_files.size(), 2u);
}

// A failed job counts as ended, but a running job, or a completed one without output values, holds
// the event back. A trigger at 9000 ms after a last finish at 3000 ms must give 0, not a negative
// span wrapped into the unsigned field.
INSTANTIATE_TEST_SUITE_P(
    Table, FinishEvent,
    ::testing::Values(
        FinishCase{"all_completed_with_outputs", completed_job("file_b", output_of("file_b", 5)), milliseconds(3000),
                   milliseconds(500), 1, 2500},
        FinishCase{"a_failed_job_still_ends_the_run",
                   Job{Job::Error{"file_b", "/in/file_b", "boom", std::nullopt, kLastStage, {}, {}, std::nullopt}},
                   milliseconds(2500), milliseconds(0), 1, 2500},
        FinishCase{"a_completed_job_without_values", completed_job("file_b", std::nullopt), milliseconds(3000),
                   milliseconds(0), 0, 0},
        FinishCase{"a_job_still_running",
                   Job{Job::Running{"file_b", "/in/file_b", engine::Indeterminate{}, kLastStage}}, milliseconds(3000),
                   milliseconds(0), 0, 0},
        FinishCase{"finish_before_the_trigger_counts_as_zero", completed_job("file_b", output_of("file_b", 5)),
                   milliseconds(3000), milliseconds(9000), 1, 0}),
    test_support::CaseName());

TEST_F(AnalyticsTracking, EveryNotificationOfACompletedRunSendsTheAttemptsInIdOrder) {
  select_preset();
  handler->engine()->durations.mark_triggered(t0);
  // Queued as b, a, c so that the sorted order expected below cannot come from the order of
  // insertion.
  for (const char* id : {"file_b", "file_a", "file_c"}) {
    add(id, 10, completed_job(id, output_of(id, 5)), {}, source::AppMenu{});
    finished(id, t0, t0 + milliseconds(10));
  }
  // This local name hides the fixture's presets store, which select_preset() has already used
  // above.
  auto& presets = handler->engine()->execution_presets;
  presets.set("file_b", 2, json{{"q", 2}});
  presets.set("file_a", 1, json{{"q", 1}});
  // Entries whose file is not in the queue are left out of the event. So is file_c, the other way
  // round: it is queued but has no recorded presets.
  presets.set("file_gone", 1, json::object());  // no longer queued

  block_on(track_execution_finished_if_completed(*handler));
  // A second call on the same finished run sends a second, equal event; nothing marks the run as
  // already reported.
  block_on(track_execution_finished_if_completed(*handler));

  auto events = tracked<ev::MediaFilesExecutionFinish>();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.processing_settings.actual_media_presets,
              (std::vector<ev::ActualMediaPresetsAnalytics>{{"file_a", MediaType::Video, 1, json{{"q", 1}}},
                                                            {"file_b", MediaType::Video, 2, json{{"q", 2}}}}));
  }
}

// ---------------------------------------------------------------- failures

struct FailureCase {
  const char* name;
  bool preset_selected;
  bool manifest_stored;
  bool added;  // else the finished run
  // The name of the expected error report, and below it one entry that must appear among its
  // causes.
  const char* report;
  const char* cause;
};

class AnalyticsFailure : public AnalyticsTracking, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AnalyticsFailure, IsReportedAndNothingIsTracked) {
  const auto& c = GetParam();
  if (c.preset_selected) select_preset();
  if (!c.manifest_stored) {
    // Removes the manifest after the handler was created, so the failure arises when the tracker
    // reads the store.
    ASSERT_TRUE(block_on(store.table().remove(std::string(remote_config_manifest::storage::kManifestKey))));
  }
  // The finished run is set up for the added cases as well. It is complete and has its output, so
  // in the finished case the missing preset is the only thing that can stop the event.
  handler->engine()->durations.mark_triggered(t0);
  add("file_a", 10, completed_job("file_a", output_of("file_a", 5)));
  finished("file_a", t0, t0 + milliseconds(10));
  std::vector<InputFile> files(1);
  files[0].absolutePath = "/in/file_a.mp4";

  if (c.added) block_on(track_files_added(*handler, source::AppMenu{}, 1, files));
  else block_on(track_execution_finished_if_completed(*handler));

  auto all = tracked_so_far();
  auto reports = features::analytics::test::errors_of(all, c.report);
  ASSERT_EQ(reports.size(), 1u);
  // Together with the check above, this shows that the single tracked item is the report and that
  // no partial event went out with it.
  EXPECT_EQ(all.size(), 1u) << "only the report";
  const auto& causes = reports[0].causes;
  // The cause may stand anywhere in the chain, so wrapping the error in further causes does not
  // break the test.
  EXPECT_NE(std::find(causes.begin(), causes.end(), c.cause), causes.end()) << ::testing::PrintToString(causes);
}

// An added event needs both the selected preset and the manifest's extension map; each of the
// first two cases takes away one of them and keeps the other.
INSTANTIATE_TEST_SUITE_P(
    Table, AnalyticsFailure,
    ::testing::Values(FailureCase{"added_without_a_selected_preset", false, true, true,
                                  "media-files-handler-track-files-added", "media-presets-selected-id-missing"},
                      FailureCase{"added_without_the_extension_map", true, false, true,
                                  "media-files-handler-track-files-added",
                                  "media-files-handler-analytics-extension-media-types-unreadable"},
                      FailureCase{"finished_without_a_selected_preset", false, true, false,
                                  "media-files-handler-track-execution-finished-if-completed",
                                  "media-presets-selected-id-missing"}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf::analytics
