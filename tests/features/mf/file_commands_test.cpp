// The web UI's commands on one file's own settings and media presets, called
// through the command table as a window calls them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/mf/commands_file_presets.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf {
namespace {

namespace engine = ext::engine;
namespace mp = mediapresets::storage;
using engine::Job;
using nlohmann::json;

// Calls the commands for one media file's settings and presets as a window would, and compares the
// answers as text. The fixture stores one preset for the main window and one for the popover and
// builds a handler on them; a test then adds a file, with a job or source parameters if it needs
// them, and sends its calls through the command table. A file's own overrides lie over a baseline,
// so the cases set values, read them back and ask whether an override remains. Further tests send
// setters concurrently and check the JSON comparison and difference directly.
enum class JobKind { None, Queued, Pending, Running, Completed, Failed };

// Builds the smallest job of each kind for the given id. `None` yields no job at all, which is a
// different state from a queued one.
std::optional<Job> job_of(JobKind kind, const std::string& id) {
  const std::string path = "/in/" + id;
  const engine::JobStage stage{"encode", 0, 1, "x"};
  switch (kind) {
    case JobKind::None: return std::nullopt;
    case JobKind::Queued: return Job{Job::Queued{id, path}};
    case JobKind::Pending: return Job{Job::Pending{id, path}};
    case JobKind::Running: return Job{Job::Running{id, path, engine::Indeterminate{}, stage}};
    case JobKind::Completed: return Job{Job::Completed{id, path, stage, std::nullopt, 10}};
    case JobKind::Failed: return Job{Job::Error{id, path, "boom", std::nullopt, stage, {}, {}, 3}};
  }
  // Every enumerator returns above. This line covers a value outside the enumeration, which the
  // language permits, so that control never runs off the end of the function.
  return std::nullopt;
}

// How the one file of a case ("file_a") was added.
struct FileSetup {
  // Chooses the file's source, and with it the preset that serves as baseline: the popover's
  // preset "b" when set, otherwise the selected preset "a".
  bool popover = false;
  // Decides whether the settings may be changed. The cases expect a refusal for a pending or
  // running job and allow changes with no job or with a queued, completed or failed one.
  JobKind job = JobKind::None;
  // When given, these parameters replace the preset as baseline for the output settings, and gaps
  // are not filled from it. With only an output directory of "/src", reading the file name fails
  // with "missing-file-output-file-name", while the copy flag reads as false.
  std::optional<std::string> source_params = {};   // JSON text of CurrentFileParams
  // When given, this takes the place of the stored preset for the media presets and is completed
  // with predefined values. {"format":"webm"} reads back with a quality of "high" but without the
  // members "n" and "opt" of preset "a", which shows that "a" was not used.
  std::optional<std::string> presets_global = {};  // JSON text
  // Makes the override query answer true on its own, and a reset does not clear it.
  bool has_source_settings_override = false;
};

// Holds a handler over two stored presets that differ in every setting the cases read to tell them
// apart, so an answer shows which preset it came from.
class FileCommands : public mediapresets::test::PresetsFixture {
 protected:
  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    // "a" is made the selected preset and "b" the popover's, so a file from the main window and
    // one from the popover get different baselines.
    put(std::string(mp::kItemsKey), mp::Items{mediapresets::test::item("a", "A", 0),
                                              mediapresets::test::item("b", "B", 1)});
    put(std::string(mp::kSelectedIdKey), std::string("a"));
    put(std::string(mp::kPopoverIdKey), std::string("b"));
    // Only "a" has the extra members "n" and "opt". They let the cases change a plain number and a
    // nested object and see what is merged, replaced or kept.
    put_text(mp::Storage::reusable_media_presets_key("a", MediaType::Video),
             R"({"quality":{"type":"high"},"format":"mp4","n":1,"opt":{"p":1,"q":5}})");
    put_text(mp::Storage::reusable_media_presets_key("b", MediaType::Video),
             R"({"quality":{"type":"low"},"format":"mp4"})");
    // The directories "/sel" and "/pop" name the preset they belong to. Both are absolute, as the
    // directory setter demands: it refuses "rel-out" and an empty text.
    put(mp::key_output_directory("a"), OutputFileDirectoryParams(file_params::CustomDirectory{"/sel"}));
    put(mp::key_output_directory("b"), OutputFileDirectoryParams(file_params::CustomDirectory{"/pop"}));

    ext::sql::Database extensions("extensions", "/nonexistent/extensions.db", false,
                                  {service::sql::encryption_key::DatabaseEncryptionKey(),
                                   std::make_shared<service::secure_storage::SecureStorage>(
                                       std::make_shared<platform::MemorySecretStore>()),
                                   nullptr});
    // The handler gets a media presets store made from the fixture's own, so it answers from the
    // values written above.
    Handler::Stores stores;
    stores.media_presets = std::make_shared<const mp::Storage>(presets);
    handler = Handler::create(app_, extensions, std::move(stores));
    // The app receives the handler for the commands, while the member lets tests add files and
    // inspect stored overrides without going through a command.
    app_.manage(handler);
  }

  // The file goes in first, then its job, then its source parameters, both of which refer to it by
  // id. A job is inserted straight into the engine, so its state is fixed and nothing has to be
  // processed.
  void add(const FileSetup& s, const std::string& id = "file_a") {
    MediaFile file{.id = id,
                   .input_path = "/in/" + id + ".mp4",
                   .thumbnail_path = std::nullopt,
                   .presets_global = s.presets_global ? std::optional(json::parse(*s.presets_global)) : std::nullopt,
                   .input_file_size = 1,
                   .has_source_settings_override = s.has_source_settings_override,
                   .media_type = MediaType::Video,
                   .file_source = s.popover ? MediaFileSource(source::PopoverWindow{})
                                            : MediaFileSource(source::MainWindow{})};
    handler->insert_file(file);
    if (auto job = job_of(s.job, id)) {
      handler->engine()->jobs.insert(id, *job);
    }
    if (s.source_params) {
      auto params = codec::read_value<CurrentFileParams>(json::parse(*s.source_params));
      // A fatal check leaves only this function, not the test that called it. It keeps the line
      // below from reading parameters that could not be decoded.
      ASSERT_TRUE(params) << params.error().render();
      handler->set_per_file_params(id, *params);
    }
  }

  // Sends the call; its answer arrives on `answers`.
  void send(::quenlo::commands::test::Answers& answers, const std::string& command, json args) {
    // The prefix is added here, so the cases name commands without it: "get_file_output_directory"
    // is sent as "feature_mf_get_file_output_directory".
    shell::Invoke call{"feature_mf_" + command, shell::InvokeBody::from_json(std::move(args)), "main",
                       answers.route()};
    // Only checks that the call was taken up. Whether the command succeeded is told by the answer,
    // which arrives separately.
    ASSERT_TRUE(::quenlo::commands::invoke_handler(*table, app_, std::move(call)));
  }

  ::quenlo::commands::test::Answer call(const std::string& command, json args) {
    ::quenlo::commands::test::Answers answers;
    send(answers, command, std::move(args));
    // If no answer arrives, a default one is returned, so the caller compares and reports it
    // instead of reading an empty optional.
    return answers.wait().value_or(::quenlo::commands::test::Answer{});
  }

  std::shared_ptr<Handler> handler;
  std::shared_ptr<const ::quenlo::commands::CommandTable> table = ::quenlo::commands::build_command_table();
};

// One call and what it answers: "= " and the answer's text, or "! " and the
// failure text.
struct Call {
  std::string command;
  // JSON text of the arguments; an empty text stands for an empty object.
  std::string args;  // "fileId":"file_a" is added unless given
  std::string expect;
};

// The calls run in order on the same file, so each one sees what the earlier ones stored. That
// lets a case set a value, read it and then take it back.
struct FileCase {
  std::string name;
  FileSetup file;
  std::vector<Call> calls;
};

class FileCommandCases : public FileCommands, public ::testing::WithParamInterface<FileCase> {};

// Every call gets its own check and the loop goes on after a mismatch. A wrong answer early in a
// case can therefore cause further mismatches; the first one reported is where to start.
TEST_P(FileCommandCases, AnswerInTurn) {
  const FileCase& c = GetParam();
  add(c.file);
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    const Call& step = c.calls[i];
    // Parsing an empty text would throw, so it is replaced by an empty object first.
    json args = json::parse(step.args.empty() ? "{}" : step.args);
    // The id is filled in only when absent, which lets the unknown file case address file_x
    // through the same loop.
    if (!args.contains("fileId")) args["fileId"] = "file_a";
    const auto answer = call(step.command, args);
    // The mark in front keeps successes and failures apart even where their texts are alike. A
    // setter that succeeds answers "= null".
    const std::string got = answer.ok ? "= " + answer.text : "! " + answer.error();
    EXPECT_EQ(got, step.expect) << "call " << i << ": " << step.command << " " << args.dump();
  }
}

// The message ends with the file's id, so this text fits only calls about file_a.
const std::string kNotEditable = "! media-file-settings-not-editable-while-processing file_a";
// Preset "a" as it is answered: the JSON library keeps object members sorted by key, so "format"
// comes first although the stored text begins with "quality".
const std::string kBaselineA = R"(= {"format":"mp4","n":1,"opt":{"p":1,"q":5},"quality":{"type":"high"}})";

// Two commands change presets differently. set_file_media_presets stores only what differs from
// the baseline: {"n":1} against "a" stores nothing and clears an earlier override.
// set_media_presets_override merges a patch into the stored override:
// {"opt":{"p":1,"q":5},"arr":[1,2]} followed by {"opt":{"q":7},"arr":[3]} gives "opt"
// {"p":1,"q":7} and "arr" [3], and a null deletes its key. An override holding only "trim" is not
// reported as one. The output settings work like the first command: setting "/sel" again removes a
// stored directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileCommandCases,
    ::testing::Values(
        FileCase{"UnknownFileIsNotFoundForEveryCommand",
                 {},
                 {
                     {"get_file_output_directory", R"({"fileId":"file_x"})", "! media-file-not-found file_x"},
                     {"set_file_output_filename",
                      R"({"fileId":"file_x","params":{"type":"specificName","name":"n"}})",
                      "! media-file-not-found file_x"},
                     {"has_file_processing_settings_override", R"({"fileId":"file_x"})",
                      "! media-file-not-found file_x"},
                     {"reset_file_processing_settings", R"({"fileId":"file_x"})", "! media-file-not-found file_x"},
                     {"get_file_media_presets", R"({"fileId":"file_x","mediaType":"video"})",
                      "! media-file-not-found file_x"},
                     {"set_media_presets_override", R"({"fileId":"file_x","filePresets":{"n":2}})",
                      "! media-file-not-found file_x"},
                 }},
        FileCase{"MainWindowFileFollowsTheSelectedPreset",
                 {},
                 {
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/sel"})"},
                     {"get_file_output_filename", "", R"(= {"type":"buildFromPattern","pattern":"{input} {counter}"})"},
                     {"get_file_input_file_behaviour", "", R"(= {"type":"keep"})"},
                     {"get_file_enable_copy_fs_metadata", "", "= false"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"get_file_media_presets", R"({"mediaType":"video"})", kBaselineA},
                 }},
        FileCase{"PopoverFileFollowsThePopoverPreset",
                 {.popover = true},
                 {
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/pop"})"},
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"format":"mp4","quality":{"type":"low"}})"},
                 }},
        FileCase{"SourceParamsAreTheWholeBaseline",
                 {.source_params = R"({"outputDirectory":{"type":"custom","directory":"/src"}})"},
                 {
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/src"})"},
                     {"get_file_output_filename", "", "! missing-file-output-file-name"},
                     {"get_file_input_file_behaviour", "", "! missing-file-input-file-behaviour"},
                     {"get_file_enable_copy_fs_metadata", "", "= false"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"set_file_output_filename", R"({"params":{"type":"specificName","name":"x"}})", "= null"},
                     {"get_file_output_filename", "", R"(= {"type":"specificName","name":"x"})"},
                     {"has_file_processing_settings_override", "", "= true"},
                 }},
        FileCase{"ABaselineValueIsNotStoredAndRemovesAnEarlierOverride",
                 {},
                 {
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":"/sel"}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"set_file_output_directory", R"({"params":{"type":"sameAsInput"}})", "= null"},
                     {"get_file_output_directory", "", R"(= {"type":"sameAsInput"})"},
                     {"has_file_processing_settings_override", "", "= true"},
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":"/sel"}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"ARelativeOutputDirectoryIsRefusedAndNothingStored",
                 {},
                 {
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":"rel-out"}})",
                      "! output-directory-not-absolute directory=rel-out"},
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":""}})",
                      "! output-directory-not-absolute directory="},
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/sel"})"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"SameAsInputAgainstABaselineWithoutDirectoryIsStored",
                 {.source_params = R"({"enableCopyFsMetadata":true})"},
                 {
                     {"get_file_output_directory", "", R"(= {"type":"sameAsInput"})"},
                     {"set_file_output_directory", R"({"params":{"type":"sameAsInput"}})", "= null"},
                     {"has_file_processing_settings_override", "", "= true"},
                     // Against a baseline of true, false is stored.
                     {"set_file_enable_copy_fs_metadata", R"({"enabled":false})", "= null"},
                     {"get_file_enable_copy_fs_metadata", "", "= false"},
                 }},
        FileCase{"CopyFlagAgainstTheBaseline",
                 {},
                 {
                     {"set_file_enable_copy_fs_metadata", R"({"enabled":false})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"set_file_enable_copy_fs_metadata", R"({"enabled":true})", "= null"},
                     {"get_file_enable_copy_fs_metadata", "", "= true"},
                     {"has_file_processing_settings_override", "", "= true"},
                     {"set_file_enable_copy_fs_metadata", R"({"enabled":false})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"PendingJobRefusesEveryChangeAndStillAnswersReads",
                 {.job = JobKind::Pending},
                 {
                     {"set_file_output_directory", R"({"params":{"type":"sameAsInput"}})", kNotEditable},
                     {"set_file_input_file_behaviour", R"({"params":{"type":"moveToTrash"}})", kNotEditable},
                     {"set_file_enable_copy_fs_metadata", R"({"enabled":true})", kNotEditable},
                     {"reset_file_processing_settings", "", kNotEditable},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"n":2}})", kNotEditable},
                     {"set_media_presets_override", R"({"filePresets":{"n":2}})", kNotEditable},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/sel"})"},
                     {"get_file_media_presets", R"({"mediaType":"video"})", kBaselineA},
                 }},
        FileCase{"RunningJobRefusesChanges",
                 {.job = JobKind::Running},
                 {{"set_file_output_filename", R"({"params":{"type":"specificName","name":"n"}})", kNotEditable}}},
        FileCase{"QueuedJobAllowsChanges",
                 {.job = JobKind::Queued},
                 {{"set_file_input_file_behaviour", R"({"params":{"type":"moveToTrash"}})", "= null"},
                  {"get_file_input_file_behaviour", "", R"(= {"type":"moveToTrash"})"}}},
        FileCase{"CompletedJobAllowsChanges",
                 {.job = JobKind::Completed},
                 {{"set_media_presets_override", R"({"filePresets":{"n":2}})", "= null"}}},
        FileCase{"FailedJobAllowsChanges",
                 {.job = JobKind::Failed},
                 {{"reset_file_processing_settings", "", "= null"}}},
        FileCase{"ResetClearsOwnSettingsAndPresetsButNotTheSourceFlag",
                 {.has_source_settings_override = true},
                 {
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":"/x"}})", "= null"},
                     {"set_media_presets_override", R"({"filePresets":{"n":2}})", "= null"},
                     {"reset_file_processing_settings", "", "= null"},
                     {"get_file_output_directory", "", R"(= {"type":"custom","directory":"/sel"})"},
                     {"get_file_media_presets", R"({"mediaType":"video"})", kBaselineA},
                     {"has_file_processing_settings_override", "", "= true"},
                 }},
        FileCase{"ResetLeavesNoOverride",
                 {},
                 {
                     {"set_file_output_directory", R"({"params":{"type":"custom","directory":"/x"}})", "= null"},
                     {"set_media_presets_override", R"({"filePresets":{"n":2}})", "= null"},
                     {"reset_file_processing_settings", "", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"TypeMismatchNamesBothTypes",
                 {},
                 {{"get_file_media_presets", R"({"mediaType":"image"})",
                   "! media-file-type-mismatch file_id = file_a, expected = MediaType::Image, actual = "
                   "MediaType::Video"}}},
        FileCase{"GlobalPresetsCompletedWithThePredefinedAreTheBaseline",
                 {.presets_global = R"({"format":"webm"})"},
                 {
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"format":"webm","quality":{"type":"high"}})"},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"format":"webm"}})",
                      "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"DiffKeepsChangedAndUnknownMembers",
                 {},
                 {
                     {"set_file_media_presets",
                      R"({"mediaType":"video","mediaPresets":{"quality":{"type":"high"},"format":"webm","new":2}})",
                      "= null"},
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"format":"webm","n":1,"new":2,"opt":{"p":1,"q":5},"quality":{"type":"high"}})"},
                     {"has_file_processing_settings_override", "", "= true"},
                     // The baseline's own values clear the override.
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"quality":{"type":"high"}}})",
                      "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"DiffTellsAnIntegerFromAFloat",
                 {},
                 {
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"n":1.0}})", "= null"},
                     {"has_file_processing_settings_override", "", "= true"},
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"format":"mp4","n":1.0,"opt":{"p":1,"q":5},"quality":{"type":"high"}})"},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"n":1}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"EmptyDiffRemovesTheOverride",
                 {},
                 {
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"format":"webm"}})", "= null"},
                     {"has_file_processing_settings_override", "", "= true"},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                 }},
        FileCase{"PresetsThatAreNoObjectFailAndKeepTheOverride",
                 {},
                 {
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":{"format":"webm"}})", "= null"},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":[1]})",
                      "! set-file-media-presets-diff\n\nCaused by:\n    media-presets-next-not-object"},
                     {"set_file_media_presets", R"({"mediaType":"video","mediaPresets":"x"})",
                      "! set-file-media-presets-diff\n\nCaused by:\n    media-presets-next-not-object"},
                     {"has_file_processing_settings_override", "", "= true"},
                 }},
        FileCase{"OverridePatchMergesNestedObjectsAndReplacesArrays",
                 {},
                 {
                     {"set_media_presets_override", R"({"filePresets":{"opt":{"p":1,"q":5},"arr":[1,2]}})", "= null"},
                     {"set_media_presets_override", R"({"filePresets":{"opt":{"q":7},"arr":[3]}})", "= null"},
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"arr":[3],"format":"mp4","n":1,"opt":{"p":1,"q":7},"quality":{"type":"high"}})"},
                 }},
        FileCase{"OverridePatchNullDeletesAKey",
                 {},
                 {
                     {"set_media_presets_override", R"({"filePresets":{"format":"webm","n":3}})", "= null"},
                     {"set_media_presets_override", R"({"filePresets":{"format":null}})", "= null"},
                     {"get_file_media_presets", R"({"mediaType":"video"})",
                      R"(= {"format":"mp4","n":3,"opt":{"p":1,"q":5},"quality":{"type":"high"}})"},
                     {"set_media_presets_override", R"({"filePresets":{"n":null}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"get_file_media_presets", R"({"mediaType":"video"})", kBaselineA},
                 }},
        FileCase{"TrimAloneIsNoOverride",
                 {},
                 {
                     {"set_media_presets_override", R"({"filePresets":{"trim":{"start":1}}})", "= null"},
                     {"has_file_processing_settings_override", "", "= false"},
                     {"set_media_presets_override", R"({"filePresets":{"n":5}})", "= null"},
                     {"has_file_processing_settings_override", "", "= true"},
                 }}),
    test_support::CaseName());

// Changes of different members of one file, all sent at once: none is lost.
TEST_F(FileCommands, ConcurrentSettersKeepEveryChange) {
  add({});
  // Fifty calls over five kinds make ten of each, enough for setters of different members to
  // overlap on the same file.
  constexpr std::size_t kCalls = 50;
  ::quenlo::commands::test::Answers answers;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    // The first four kinds write one member each. The fifth adds a new key per call, from k4 and
    // k9 up to k49, so a single lost update shows as a missing key.
    switch (i % 5) {
      case 0: send(answers, "set_file_output_directory", {{"fileId", "file_a"}, {"params", {{"type", "custom"}, {"directory", "/d" + n}}}}); break;
      case 1: send(answers, "set_file_output_filename", {{"fileId", "file_a"}, {"params", {{"type", "specificName"}, {"name", n}}}}); break;
      case 2: send(answers, "set_file_input_file_behaviour", {{"fileId", "file_a"}, {"params", {{"type", "moveToTrash"}}}}); break;
      case 3: send(answers, "set_file_enable_copy_fs_metadata", {{"fileId", "file_a"}, {"enabled", true}}); break;
      default:
        keys.insert("k" + n);
        send(answers, "set_media_presets_override", {{"fileId", "file_a"}, {"filePresets", {{"k" + n, i}}}});
    }
  }
  // Waiting for the answer at index 49 means waiting until all fifty have arrived. The check is
  // fatal because the loop below reads each answer without testing that it exists.
  ASSERT_TRUE(answers.wait(kCalls - 1)) << "waiting for the answers";
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_TRUE(answers.wait(i)->ok) << answers.wait(i)->text;

  auto own = handler->get_file_params("file_a");
  ASSERT_TRUE(own);
  // The ten directories differ, and so do the ten names. Which one is written last is not fixed,
  // so only the presence of a value is checked.
  EXPECT_TRUE(own->outputDirectory);
  EXPECT_TRUE(own->outputFileName);
  // Every call of this kind sent the same value, so here the value itself can be compared, and
  // likewise for the copy flag.
  EXPECT_EQ(own->inputFileBehaviour, InputFileBehaviourParams::MoveToTrash);
  EXPECT_EQ(own->enableCopyFsMetadata, true);
  auto presets = handler->get_media_presets_override("file_a");
  ASSERT_TRUE(presets);
  std::set<std::string> stored;
  for (const auto& [key, value] : presets->items()) stored.insert(key);
  // Equality of the sets demands all ten keys and no others. Each patch has to be merged into the
  // override as it stands at that moment; merging into an outdated one would drop keys.
  EXPECT_EQ(stored, keys);
}

// `leaf` inside arrays and objects nested 100000 deep.
std::string deep_json(std::string_view leaf) {
  // Each step adds an array and an object inside it, so 50000 steps give 100000 levels. With one
  // step and the leaf 1 the text would be [{"k":1}].
  constexpr std::size_t depth = 50000;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"([{"k":)";
  text += leaf;
  // Closes in the reverse order of opening: the object first, then the array around it.
  for (std::size_t i = 0; i < depth; ++i) text += "}]";
  return text;
}

// Equality as the difference uses it.
struct SameCase {
  std::string name;
  // Both are JSON texts and are parsed in the test, so the way a number is written decides its
  // type: "1" becomes an integer, "1.0" and "1e0" become floats.
  std::string a, b;
  bool same;
};
class SameJson : public ::testing::TestWithParam<SameCase> {};
// The JSON library's own equality converts between number types and takes 1 and 1.0 for equal. The
// difference must tell them apart, or changing "n" from 1 to 1.0 would not be stored.
TEST_P(SameJson, Compares) {
  const SameCase& c = GetParam();
  EXPECT_EQ(same_json(json::parse(c.a), json::parse(c.b)), c.same);
}
// The order of members in an object does not matter, the order of array elements does, and a
// member holding null is not the same as a missing one. The two deep float texts differ only in
// the innermost value, so the comparison has to go all the way down, where a recursive one would
// need a stack frame for each of the 100000 levels.
INSTANTIATE_TEST_SUITE_P(Cases, SameJson,
                         ::testing::Values(SameCase{"IntegerAgainstFloat", "1", "1.0", false},
                                           SameCase{"IntegerAgainstExponent", "1", "1e0", false},
                                           SameCase{"NegativeIntegers", "-3", "-3", true},
                                           SameCase{"ObjectsInAnyOrder", R"({"a":1,"b":[1,{"c":null}]})",
                                                    R"({"b":[1,{"c":null}],"a":1})", true},
                                           SameCase{"NestedFloat", R"({"a":[1]})", R"({"a":[1.0]})", false},
                                           SameCase{"ArrayOrderMatters", "[1,2]", "[2,1]", false},
                                           SameCase{"ExtraKey", R"({"a":1})", R"({"a":1,"b":null})", false},
                                           // Compared without recursion.
                                           SameCase{"DeepAlike", deep_json("1"), deep_json("1"), true},
                                           SameCase{"DeepFloatAtTheBottom", deep_json("1"), deep_json("1.0"), false}),
                         test_support::CaseName());

// The difference that the file presets setter stores.
struct DifferenceCase {
  std::string name;
  // `baseline` is what applies without an override, `next` is what the caller hands to the setter.
  std::string baseline, next;
  std::string expect;  // the difference's text, or the failure
};
class PresetsDifference : public ::testing::TestWithParam<DifferenceCase> {};
// The result holds the members of `next` that are absent from the baseline or have a different
// value there. Laid over the baseline again, it gives the wanted presets.
TEST_P(PresetsDifference, KeepsWhatDiffers) {
  const DifferenceCase& c = GetParam();
  auto difference = presets_difference(json::parse(c.baseline), json::parse(c.next));
  // One text serves both outcomes, so a case that expects a failure also fails if a difference is
  // returned, and the reverse. Members are dumped in key order.
  EXPECT_EQ(difference ? difference->dump() : difference.error().render(), c.expect);
}
// A key that `next` leaves out is not recorded as removed: {"b":3} against {"a":1,"b":2} gives
// {"b":3}, and "a" keeps coming from the baseline. The comparison goes by top-level member, so a
// change of "q" alone stores all of "o", including the unchanged "p". A null is kept as a value
// here, unlike in an override patch, where it deletes the key. Neither side may be anything but an
// object, and each has its own failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresetsDifference,
    ::testing::Values(DifferenceCase{"NullMemberIsCopied", R"({"a":1})", R"({"a":1,"b":null})", R"({"b":null})"},
                      DifferenceCase{"MissingBaselineKeysAreNotRecorded", R"({"a":1,"b":2})", R"({"b":3})",
                                     R"({"b":3})"},
                      DifferenceCase{"NestedObjectsAreKeptWhole", R"({"o":{"p":1,"q":5}})", R"({"o":{"p":1,"q":7}})",
                                     R"({"o":{"p":1,"q":7}})"},
                      DifferenceCase{"BaselineNotAnObject", "[]", "{}", "media-presets-baseline-not-object"},
                      DifferenceCase{"NextNotAnObject", "{}", "1", "media-presets-next-not-object"}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf
