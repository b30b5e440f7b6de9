// The names the scheduling pass hands out: never the input of another file of
// the queue, nor another job's predicted or placed output, nor a name handed
// to another file; such a name takes the next counter. Paths are compared as
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "features/mf/processing_support.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::test {
namespace {

using Names = std::map<std::string, std::string>;  // file id -> output name handed to its job

class OutputNames : public ProcessingFixture {
 public:
  void SetUp() override {
    ProcessingFixture::SetUp();
    put_extension("ext_video", MediaType::Video);
    set_concurrency(MediaType::Video, 4);
    // Beside the input, named "{input} {counter}" with the counter at 1.
    for (const char* id : {"a", "b"}) {
      put(mp::key_output_directory(id), OutputFileDirectoryParams(file_params::SameAsInput{}));
      put(mp::key_input_file_behaviour(id), InputFileBehaviourParams::Keep);
    }
  }

  // A real file in the input folder, queued with this id under `spelled`
  // (its plain path when empty).
  std::string file(const std::string& id, const std::string& name, std::optional<Job> job = std::nullopt,
                   const std::string& spelled = "") {
    const std::string path = in(name);
    std::ofstream(path) << "data";
    insert(id, spelled.empty() ? path : spelled);
    if (job) {
      handler->engine()->jobs.insert(id, *job);
    }
    return path;
  }
  std::string in(const std::string& name) const { return (fs::path(in_dir) / name).string(); }

  Names handed_out() {
    Names out;
    for (const auto& record : started->records()) out[record.id] = record.files_params.outputFileName;
    return out;
  }
  std::string resolve(const std::string& input) {
    auto resolved = block_on(handler->stores().output_files->resolve_output_path(std::nullopt, input, json::object()));
    EXPECT_TRUE(resolved) << resolved.error().render();
    return resolved ? resolved->outputFileName : "";
  }
};

Job completed_with(const std::string& id, const std::string& input, const std::string& output) {
  engine::JobSharedValues values{input, std::vector<engine::OutputFileInfo>{{output, 4}}};
  return Job{Job::Completed{id, input, engine::JobStage{"completed", 0, 1, "x"}, values, 10}};
}

struct CollisionCase {
  std::string name;
  std::function<void(OutputNames&)> setup;
  Names expected;
};

class Collisions : public OutputNames, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(Collisions, EachFileGetsANameNoOtherHolds) {
  const CollisionCase& c = GetParam();
  c.setup(*this);
  auto done = pass(false);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(handed_out(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Collisions,
    ::testing::Values(
        CollisionCase{"TheUsersFileInTheList",
                      [](OutputNames& t) {
                        t.file("file_a", "clip.mp4");
                        t.file("file_b", "clip 1.mp4");
                      },
                      {{"file_a", "clip 2"}, {"file_b", "clip 1 1"}}},
        CollisionCase{"SameStemOtherExtensionStartedTogether",
                      [](OutputNames& t) {
                        t.file("file_a", "a.mp4");
                        t.file("file_b", "a.mov");
                      },
                      {{"file_a", "a 1"}, {"file_b", "a 2"}}},
        CollisionCase{"TheUsersFileSpelledThroughDotDot",
                      [](OutputNames& t) {
                        fs::create_directories(t.in("sub"));
                        t.file("file_a", "clip.mp4");
                        t.file("file_b", "clip 1.mp4", std::nullopt, t.in_dir + "/sub/../clip 1.mp4");
                      },
                      {{"file_a", "clip 2"}, {"file_b", "clip 1 1"}}},
        CollisionCase{"TheUsersFileReachedThroughALinkedFolder",
                      [](OutputNames& t) {
                        fs::create_directory_symlink(t.in_dir, t.in("link"));
                        t.file("file_a", "clip.mp4");
                        t.file("file_b", "clip 1.mp4", std::nullopt, t.in("link") + "/clip 1.mp4");
                      },
                      {{"file_a", "clip 2"}, {"file_b", "clip 1 1"}}},
        CollisionCase{"APlacedOutputOfAnotherJob",
                      [](OutputNames& t) {
                        const std::string input = t.file("file_b", "clip.mov");
                        std::ofstream(t.in("clip 1.mp4")) << "output";
                        t.handler->engine()->jobs.insert(
                            "file_b", completed_with("file_b", input, t.in("clip 1.mp4")));
                        t.file("file_a", "clip.mp4");
                      },
                      {{"file_a", "clip 2"}}},
        CollisionCase{"APredictedOutputOfARunningJob",
                      [](OutputNames& t) {
                        t.file("file_b", "clip.mov", running("file_b"));
                        t.handler->engine()->predicted_outputs.set("file_b", {t.in("clip 1.mp4")});
                        t.file("file_a", "clip.mp4");
                      },
                      {{"file_a", "clip 2"}}},
        CollisionCase{"ANameInAnotherFolderIsFree",
                      [](OutputNames& t) {
                        fs::create_directories(t.in("other"));
                        t.file("file_a", "clip.mp4");
                        t.file("file_b", "other/clip 1.mp4");
                      },
                      {{"file_a", "clip 1"}, {"file_b", "clip 1 1"}}},
        CollisionCase{"TheFilesOwnInputIsNoCollision",
                      [](OutputNames& t) {
                        t.file("file_a", "clip.mp4");
                        CurrentFileParams own;
                        own.outputFileName = file_params::BuildFromPattern{"{input}"};
                        t.handler->set_file_params("file_a", own);
                      },
                      {{"file_a", "clip"}}}),
    test_support::CaseName());

// A name stays with its file while the file's job may still place it (the
// engine resolves it again on the way, after the start advanced the
// counter), and is free again once the job ended without placing it.
TEST_F(OutputNames, ANameStaysWithItsFileWhileItsJobLives) {
  const std::string a = file("file_a", "clip.mp4", queued("file_a"));
  const std::string b = file("file_b", "clip.mov", queued("file_b"));
  EXPECT_EQ(resolve(a), "clip 1");
  EXPECT_EQ(resolve(b), "clip 2");
  ASSERT_TRUE(block_on(user_settings->set(usersettings::settings::output_file_counter, 2)));
  EXPECT_EQ(resolve(a), "clip 1");
  EXPECT_EQ(resolve(b), "clip 2");
  // Another shape of name is another name.
  CurrentFileParams own;
  own.outputFileName = file_params::BuildFromPattern{"{input} {counter} {quality}"};
  handler->set_file_params("file_a", own);
  auto other = block_on(handler->stores().output_files->resolve_output_path(own, a, json::object()));
  ASSERT_TRUE(other) << other.error().render();
  EXPECT_EQ(other->outputFileName, "clip 2 original");

  Job failed{Job::Error{"file_a", a, "failed", std::nullopt, engine::JobStage{"encode", 0, 1, "x"}, {}, {}, 10}};
  handler->engine()->jobs.update("file_a", failed);
  ASSERT_TRUE(block_on(user_settings->set(usersettings::settings::output_file_counter, 1)));
  const std::string c = file("file_c", "clip.webm", queued("file_c"));
  EXPECT_EQ(resolve(c), "clip 1");
}

// A name that a file's job was given may become the input of a file added
// later; resolved again (as the larger-output retry does) the job takes the
// next free name instead.
TEST_F(OutputNames, ALaterListedInputTakesTheNameBackFromAResolvedJob) {
  const std::string a = file("file_a", "clip.mp4", queued("file_a"));
  EXPECT_EQ(resolve(a), "clip 1");
  file("file_b", "clip 1.mp4");
  EXPECT_EQ(resolve(a), "clip 2");
}

// A file added while another job's output name was already its path: when
// that job placed its output there (the user's file backed up), the entry no
// longer leads to the user's file and fails instead of compressing the
// output. An output added after it was placed is compressed as any file.
class AddedOutput : public OutputNames, public ::testing::WithParamInterface<bool> {};

TEST_P(AddedOutput, IsCompressedOnlyWhenItWasTheFileAdded) {
  const bool added_after_placement = GetParam();
  const std::string path = in("clip 1.mp4");
  std::ofstream(path) << "user's";
  auto add_it = [&] {
    InputFile input;
    input.absolutePath = path;
    auto added = block_on(Handler::handle_new_files(handler, {input}, source::AppMenu{}, NewFilesMode::JustAdd));
    EXPECT_TRUE(added) << added.error().render();
  };
  if (!added_after_placement) add_it();
  const std::string other = file("file_b", "clip.mp4");
  fs::rename(path, in("clip 1 - BACKUP 1.mp4"));
  std::ofstream(path) << "output";
  handler->engine()->jobs.insert("file_b", completed_with("file_b", other, path));
  if (added_after_placement) add_it();

  ASSERT_TRUE(pass(false));
  const auto listed = handler->find_file_by_path(path);
  ASSERT_TRUE(listed);
  const auto state = job(listed->id);
  ASSERT_TRUE(state);
  if (added_after_placement) {
    EXPECT_TRUE(std::holds_alternative<Job::Pending>(state->state));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Job::Error>(state->state));
  EXPECT_EQ(std::get<Job::Error>(state->state).error,
            "input-file-replaced-by-output path=" + path + " output-of=" + other);
  EXPECT_TRUE(started->list().empty());
}

INSTANTIATE_TEST_SUITE_P(Order, AddedOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AddedAfterPlacement" : "AddedBefore"; });

// A pass checks its files' inputs before it restarts any: a file restarted by
// force ahead of another no longer holds its placed output by then, one
// after it still does.
struct HeldOutputCase {
  std::string name;
  std::string owner;
  bool force;
  bool fails;
};

class HeldOutput : public OutputNames, public ::testing::WithParamInterface<HeldOutputCase> {};

TEST_P(HeldOutput, FailsTheFileWhoseInputItTook) {
  const HeldOutputCase& c = GetParam();
  const std::string path = file("file_m", "clip 1.mp4");
  handler->set_added_file("file_m", file_paths::file_id(path).value());
  const std::string other = file(c.owner, "clip.mp4");
  fs::rename(path, in("clip 1 - BACKUP 1.mp4"));
  std::ofstream(path) << "output";
  handler->engine()->jobs.insert(c.owner, completed_with(c.owner, other, path));

  ASSERT_TRUE(pass(c.force));
  const auto state = job("file_m");
  ASSERT_TRUE(state);
  if (!c.fails) {
    EXPECT_TRUE(std::holds_alternative<Job::Pending>(state->state));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Job::Error>(state->state));
  EXPECT_EQ(std::get<Job::Error>(state->state).error,
            "input-file-replaced-by-output path=" + path + " output-of=" + other);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldOutput,
                         ::testing::Values(HeldOutputCase{"WithoutForce", "file_a", false, true},
                                           HeldOutputCase{"ByAFileRestartedAfterIt", "file_z", true, true},
                                           HeldOutputCase{"ReleasedByARestartBeforeIt", "file_a", true, false}),
                         test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf::test
