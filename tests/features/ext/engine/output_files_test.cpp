// Output files on real directories: stage paths, the input check, metadata
// post-processing and finalisation with backups and the Trash. HOME and every
// XDG variable point into one temporary tree, set before GIO is first used in
// this process (each ctest case is a process of its own). Another file system
// is a tmpfs the test mounts (as root).
#include "features/ext/engine/output_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "features/analytics/analytics_support.hpp"
#include "features/filemeta/image_fixtures.hpp"
#include "features/mf/output_file/provider.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace fs = std::filesystem;
namespace models = jsbridge::models;
using mf::CurrentFileParams;
using mf::InputFileBehaviourParams;
using nlohmann::json;

// The private home of this process.
class PrivateHome : public ::testing::Environment {
 public:
  PrivateHome() {
    std::string tmpl = (fs::temp_directory_path() / "quenlo-home-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_RUNTIME_DIR", "run"},
        {"XDG_DATA_DIRS", "usr/share"},
        {"XDG_CONFIG_DIRS", "etc/xdg"},
    };
    for (const auto& [name, dir] : vars) {
      fs::create_directories(root / dir);
      ::setenv(name, (root / dir).c_str(), 1);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

PrivateHome* const home = static_cast<PrivateHome*>(::testing::AddGlobalTestEnvironment(new PrivateHome));

// A rename onto this path fails as on a failing disk. The code under test
// calls the C library's rename, which this definition takes the place of.
std::string failing_rename_target;

}  // namespace
}  // namespace quenlo::features::ext::engine

extern "C" int rename(const char* from, const char* to) noexcept {
  if (!quenlo::features::ext::engine::failing_rename_target.empty() &&
      quenlo::features::ext::engine::failing_rename_target == to) {
    errno = EIO;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace quenlo::features::ext::engine {
namespace {

runtime::Task<Result<CurrentFileParams>> fixed_params(CurrentFileParams params) { co_return params; }
runtime::Task<std::uint64_t> fixed_counter() { co_return 1; }
runtime::Task<bool> fixed_flag(bool value) { co_return value; }
runtime::Task<void> nothing() { co_return; }

class TestHost final : public output_files::Host {
 public:
  explicit TestHost(shell::App& app) : app_(&app) {
    mf::output_file::Provider::Inputs inputs;
    inputs.selected_file_params = [this] { return fixed_params(selected); };
    inputs.output_file_counter = [] { return fixed_counter(); };
    inputs.default_pattern = "{input} {counter}";
    provider_ = mf::output_file::Provider::create(std::move(inputs)).value();
  }

  shell::App& app() const override { return *app_; }
  const mf::output_file::Provider& provider() const override { return *provider_; }
  Result<std::optional<CurrentFileParams>> per_file_params(std::string_view) const override { return own; }
  Result<std::optional<CurrentFileParams>> per_file_params_override(std::string_view) const override {
    if (!own || (!own->outputDirectory && !own->outputFileName && !own->inputFileBehaviour)) return std::nullopt;
    CurrentFileParams p = *own;
    p.enableCopyFsMetadata.reset();
    return p;
  }
  runtime::Task<Result<CurrentFileParams>> selected_file_params() const override { return fixed_params(selected); }
  runtime::Task<bool> enable_copy_fs_metadata() const override { return fixed_flag(copy_fs); }
  Result<void> set_predicted_outputs(const std::string& id, std::vector<std::string> paths) override {
    predicted[id] = std::move(paths);
    return {};
  }
  Result<void> set_execution_presets(const std::string& id, std::uint64_t iteration, json presets) override {
    execution_presets[id] = {iteration, std::move(presets)};
    return {};
  }
  runtime::Task<void> record_trace(const JobRecord&, std::string, debug_traces::InnerEvent event) override {
    traces.push_back(std::move(event));
    return nothing();
  }

  std::optional<CurrentFileParams> own;
  CurrentFileParams selected;
  bool copy_fs = false;
  std::map<std::string, std::vector<std::string>> predicted;
  std::map<std::string, std::pair<std::uint64_t, json>> execution_presets;
  std::vector<debug_traces::InnerEvent> traces;

 private:
  shell::App* app_;
  std::shared_ptr<mf::output_file::Provider> provider_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

StagesFiles one_output(const std::string& name) {
  StagesFiles files;
  files.emplace("out", models::stages_file::Output{name});
  return files;
}

class OutputFilesTest : public analytics::test::AnalyticsFixture {
 protected:
  void SetUp() override {
    dir = home->root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
  }

  JobRecord job(const fs::path& input, mf::MediaType type = mf::MediaType::Video) {
    JobRecord j;
    j.id = "file_abc";
    j.input_file_path = input.string();
    j.presets_global = json::object();
    j.media_type = type;
    return j;
  }

  // The output goes to `out_dir` as `name` (no extension).
  void place(const fs::path& out_dir, const std::string& name,
             InputFileBehaviourParams behaviour = InputFileBehaviourParams::Keep) {
    CurrentFileParams p;
    p.outputDirectory = mf::file_params::CustomDirectory{out_dir.string()};
    p.outputFileName = mf::file_params::SpecificName{name};
    p.inputFileBehaviour = behaviour;
    host.own = p;
  }

  // A finished attempt: its stage files written with `bytes`, post-processed.
  media_file::SuccessfulCandidate attempt(const JobRecord& j, const StagesFiles& files, const std::string& bytes,
                                          std::uint64_t iteration = 0) {
    const std::string label = j.id + "-iteration-" + std::to_string(iteration);
    auto prepared = block_on(output_files::prepare_output_files(host, j, files, label));
    EXPECT_TRUE(prepared) << prepared.error().render();
    for (const auto& p : prepared->temporary_outputs) write(p, bytes);
    auto candidates = block_on(output_files::postprocess_output_files(host, j, files, prepared->files));
    EXPECT_TRUE(candidates) << candidates.error().render();
    media_file::SuccessfulCandidate c;
    c.job = j;
    c.extension_name = "ext";
    c.files = *candidates;
    c.temporary_outputs = prepared->temporary_outputs;
    c.iteration_index = iteration;
    return c;
  }

  media_file::FinalizedOutput finalize(media_file::SuccessfulCandidate c) {
    auto out = block_on(media_file::finalize_successful_candidate(host, std::move(c)));
    EXPECT_TRUE(out) << out.error().render();
    return out ? *out : media_file::FinalizedOutput{};
  }

  fs::path trash_files() const { return fs::path(::getenv("XDG_DATA_HOME")) / "Trash" / "files"; }

  fs::path dir;
  TestHost host{app_};
};

TEST_F(OutputFilesTest, SameFileSystemWithKeep) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(dir / "out", "clip small");
  auto c = attempt(job(input), one_output("clip small.mp4"), "result");
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].size, 6u);
  EXPECT_TRUE(c.files[0].temporary_path.starts_with(::getenv("XDG_CACHE_HOME"))) << c.files[0].temporary_path;

  auto out = finalize(c);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, (dir / "out" / "clip small.mp4").string());
  EXPECT_EQ(out.files[0].size, 6u);
  EXPECT_EQ(read(dir / "out" / "clip small.mp4"), "result");
  EXPECT_EQ(read(input), "input");
  EXPECT_FALSE(fs::exists(c.files[0].temporary_path));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"clip small.mp4"});
  EXPECT_EQ(host.execution_presets.at("file_abc").first, 1u);
}

TEST_F(OutputFilesTest, MoveToTrashWithOutputOnTheInput) {
  const fs::path input = dir / "photo_trash.jpg";
  write(input, "original");
  place(dir, "photo_trash", InputFileBehaviourParams::MoveToTrash);
  auto preflight = block_on(output_files::preflight_output_paths(host, job(input), one_output("photo_trash.jpg")));
  ASSERT_TRUE(preflight) << preflight.error().render();
  EXPECT_FALSE(*preflight);

  auto out = finalize(attempt(job(input), one_output("photo_trash.jpg"), "smaller"));
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(read(input), "smaller");
  EXPECT_EQ(read(trash_files() / "photo_trash.jpg"), "original");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"photo_trash.jpg"}) << "no backup";
}

TEST_F(OutputFilesTest, ClipboardSourceNeverTrashes) {
  const fs::path input = dir / "in" / "pasted_clip.png";
  write(input, "pasted");
  place(dir / "out", "pasted_clip", InputFileBehaviourParams::MoveToTrash);
  JobRecord j = job(input);
  j.source = mf::source::ClipboardMonitor{};
  auto out = finalize(attempt(j, one_output("pasted_clip.png"), "small"));
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(read(input), "pasted");
  EXPECT_FALSE(fs::exists(trash_files() / "pasted_clip.png"));
}

struct TrashCase {
  const char* name;
  std::optional<mf::MediaFileSource> source;
  std::optional<InputFileBehaviourParams> own;
  std::optional<InputFileBehaviourParams> preset;
  bool expected;
};

class TrashTable : public OutputFilesTest, public ::testing::WithParamInterface<TrashCase> {};

TEST_P(TrashTable, DecidesWhetherTheInputGoes) {
  const auto& c = GetParam();
  if (c.own) {
    CurrentFileParams p;
    p.inputFileBehaviour = c.own;
    host.own = p;
  }
  host.selected.inputFileBehaviour = c.preset;
  JobRecord j = job(dir / "x.mov");
  j.source = c.source;
  auto r = block_on(output_files::input_moves_to_trash(host, j));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, c.expected);
}

constexpr auto kKeep = InputFileBehaviourParams::Keep;
constexpr auto kTrash = InputFileBehaviourParams::MoveToTrash;

INSTANTIATE_TEST_SUITE_P(
    Table, TrashTable,
    ::testing::Values(TrashCase{"preset_trash", std::nullopt, std::nullopt, kTrash, true},
                      TrashCase{"own_keep_wins", std::nullopt, kKeep, kTrash, false},
                      TrashCase{"own_trash_wins", mf::source::MainWindow{}, kTrash, kKeep, true},
                      TrashCase{"nothing_set_keeps", std::nullopt, std::nullopt, std::nullopt, false},
                      TrashCase{"clipboard_keeps", mf::source::ClipboardMonitor{}, kTrash, kTrash, false}),
    test_support::CaseName());

TEST_F(OutputFilesTest, PreflightRefusesAnOutputOnTheInput) {
  const fs::path input = dir / "photo.jpg";
  write(input, "original");
  place(dir, "photo");
  auto r = block_on(output_files::preflight_output_paths(host, job(input), one_output("photo.jpg")));
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->message, "output-file-is-input-file input_path=" + input.string() + " output_path=" + input.string());
  EXPECT_EQ((*r)->kind, JobErrorKind::OutputWouldReplaceInput);

  // Post-processing refuses it as well.
  auto prepared = block_on(output_files::prepare_output_files(host, job(input), one_output("photo.jpg"), "l"));
  ASSERT_TRUE(prepared);
  auto post = block_on(output_files::postprocess_output_files(host, job(input), one_output("photo.jpg"), prepared->files));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "output-file-is-input-file");
  EXPECT_EQ(read(input), "original");
}

TEST_F(OutputFilesTest, ExistingOutputIsBackedUpNeverReplaced) {
  const fs::path input = dir / "in" / "photo.png";
  write(input, "input");
  place(dir / "out", "photo");
  write(dir / "out" / "photo.jpg", "first");
  // Every backup name of the next seconds is taken: the backup must add " (2)".
  const std::int64_t now = std::time(nullptr);
  for (int k = 0; k < 30; ++k) write(dir / "out" / ("photo - BACKUP " + std::to_string(now + k) + ".jpg"), "taken");

  finalize(attempt(job(input), one_output("photo.jpg"), "second"));
  EXPECT_EQ(read(dir / "out" / "photo.jpg"), "second");
  int kept = 0;
  for (const auto& name : names_in(dir / "out")) {
    if (name.ends_with(" (2).jpg")) {
      EXPECT_TRUE(name.starts_with("photo - BACKUP ")) << name;
      EXPECT_EQ(read(dir / "out" / name), "first");
      ++kept;
    } else if (name != "photo.jpg") {
      EXPECT_EQ(read(dir / "out" / name), "taken") << name;
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(OutputFilesTest, BackupOfAPlainExistingOutput) {
  const fs::path input = dir / "in" / "photo.png";
  write(input, "input");
  place(dir / "out", "photo");
  write(dir / "out" / "photo.jpg", "first");
  const std::int64_t before = std::time(nullptr);
  finalize(attempt(job(input), one_output("photo.jpg"), "second"));
  const std::int64_t after = std::time(nullptr);
  auto names = names_in(dir / "out");
  ASSERT_EQ(names.size(), 2u);
  const std::string& backup = names[0] == "photo.jpg" ? names[1] : names[0];
  const std::int64_t t = std::stoll(backup.substr(std::string("photo - BACKUP ").size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(backup, "photo - BACKUP " + std::to_string(t) + ".jpg");
  EXPECT_EQ(read(dir / "out" / backup), "first");
}

struct BackupCase {
  const char* name;
  const char* final_path;
  unsigned attempt;
  const char* expected;  // or the error
};

class BackupNameTable : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupNameTable, Names) {
  const auto& c = GetParam();
  auto r = media_file::backup_path(c.final_path, 1700000000, c.attempt);
  EXPECT_EQ(r ? *r : r.error().message(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackupNameTable,
    ::testing::Values(BackupCase{"with_extension", "/o/photo.jpg", 1, "/o/photo - BACKUP 1700000000.jpg"},
                      BackupCase{"second", "/o/photo.jpg", 2, "/o/photo - BACKUP 1700000000 (2).jpg"},
                      BackupCase{"third", "/o/a.b.jpg", 3, "/o/a.b - BACKUP 1700000000 (3).jpg"},
                      BackupCase{"no_extension", "/o/README", 1, "/o/README - BACKUP 1700000000"},
                      BackupCase{"dot_file", "/o/.profile", 1, "/o/.profile - BACKUP 1700000000"},
                      BackupCase{"no_stem", "/o/..", 1,
                                 "postprocess-files-backup-existing-final-output-file-stem path=/o/.."}),
    test_support::CaseName());

TEST_F(OutputFilesTest, TemporaryFilesAreGoneAfterFinalisation) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(dir / "out", "clip");
  StagesFiles files = one_output("clip.mp4");
  files.emplace("pass", models::stages_file::Temporary{"pass.log"});
  auto prepared = block_on(output_files::prepare_output_files(host, job(input), files, "file_abc-iteration-0"));
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_EQ(prepared->files.at("input"), input.string());
  ASSERT_EQ(prepared->temporary_outputs.size(), 2u);
  EXPECT_TRUE(prepared->files.at("pass").ends_with("intermediate-output/file_abc-iteration-0/"
                                                   ".quenlo-tmp-file_abc-iteration-0.pass.log"));

  auto c = attempt(job(input), files, "bytes");
  ASSERT_EQ(c.files.size(), 1u) << "a temporary file is no candidate";
  finalize(c);
  for (const auto& p : c.temporary_outputs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(input));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"clip.mp4"});
}

TEST_F(OutputFilesTest, PredictionAndCleaning) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(dir / "out", "clip");
  ASSERT_TRUE(block_on(output_files::predict_output_files(host, job(input), one_output("clip.mp4"))));
  EXPECT_EQ(host.predicted.at("file_abc"), std::vector<std::string>{(dir / "out" / "clip.mp4").string()});

  auto c = attempt(job(input), one_output("clip.mp4"), "bytes", 2);
  c.quality = "low";
  block_on(media_file::clean_retained_candidate(host, c));
  for (const auto& p : c.temporary_outputs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(input));
  ASSERT_EQ(host.traces.size(), 1u);
  const auto* cleaned = std::get_if<debug_traces::InnerEvent::OutputSizeRetryCandidateCleaned>(&host.traces[0].value);
  ASSERT_NE(cleaned, nullptr);
  EXPECT_EQ(cleaned->iteration_index, 2u);
  EXPECT_EQ(cleaned->quality, "low");
  EXPECT_EQ(cleaned->paths_count, 1u);
}

TEST_F(OutputFilesTest, AnotherFileSystemWithKeep) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not another file system here";
  std::string tmpl = (shm / "quenlo-out-XXXXXX").string();
  const fs::path out_dir = ::mkdtemp(tmpl.data());

  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(out_dir, "clip");
  host.copy_fs = true;
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  auto c = attempt(job(input), one_output("clip.mp4"), "across");
  auto out = finalize(c);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(read(out_dir / "clip.mp4"), "across");
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"clip.mp4"}) << "no part file left";
  EXPECT_FALSE(fs::exists(c.files[0].temporary_path));
  struct stat st {};
  ASSERT_EQ(::stat((out_dir / "clip.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << "the copied times survive the move";
  fs::remove_all(out_dir);
}

// The final directory is a tmpfs mounted for the test: another file system
// than the temporary files in the cache directory.
class CrossFileSystemTest : public OutputFilesTest {
 protected:
  void SetUp() override {
    OutputFilesTest::SetUp();
    if (!mount_tmpfs(dir / "other")) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
    other = dir / "other";
  }
  void TearDown() override {
    failing_rename_target.clear();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    OutputFilesTest::TearDown();
  }
  bool mount_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
    mounts.push_back(at);
    return true;
  }

  fs::path other;
  std::vector<fs::path> mounts;
};

enum class Failing { Rename, Backup, Trash };

struct PlacementFailure {
  const char* name;
  Failing step;
  const char* id;  // of the error
  std::vector<std::string> left;  // in the final directory
};

class PlacementFailureTable : public CrossFileSystemTest, public ::testing::WithParamInterface<PlacementFailure> {};

TEST_P(PlacementFailureTable, KeepsTheTemporaryOutputAndNoHiddenCopy) {
  const auto& c = GetParam();
  const fs::path final = other / "clip.mp4";
  fs::path input = dir / "in" / "clip.mov";
  std::string cause;
  switch (c.step) {
    case Failing::Rename:
      place(other, "clip");
      failing_rename_target = final.string();
      cause = "fs-rename-error from=" + (other / ".clip.mp4.part").string() + " to=" + final.string();
      break;
    case Failing::Backup:
      // A mount point cannot be renamed to its backup name.
      place(other, "clip");
      ASSERT_TRUE(mount_tmpfs(final));
      cause = "fs-rename-error from=" + final.string() + " to=";
      break;
    case Failing::Trash:
      // The output takes the input's place; the input is gone by then.
      input = final;
      place(other, "clip", InputFileBehaviourParams::MoveToTrash);
      cause = "trash-delete-error path=" + final.string();
      break;
  }
  write(input, "input");
  auto candidate = attempt(job(input), one_output("clip.mp4"), "result");
  ASSERT_EQ(candidate.files.size(), 1u);
  const std::string temporary = candidate.files[0].temporary_path;
  if (c.step == Failing::Trash) fs::remove(input);

  auto out = block_on(media_file::finalize_successful_candidate(host, candidate));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), std::string(c.id) + " path=" + temporary) << out.error().render();
  const auto chain = out.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_TRUE(chain[1].starts_with(cause)) << chain[1];
  EXPECT_EQ(read(temporary), "result") << "the temporary output stays where it was";
  EXPECT_EQ(names_in(other), c.left) << "no hidden copy is left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlacementFailureTable,
    ::testing::Values(PlacementFailure{"rename", Failing::Rename, "finalize-output-file-candidate", {}},
                      PlacementFailure{"backup", Failing::Backup, "postprocess-files-backup-existing-final-output",
                                       {"clip.mp4"}},
                      PlacementFailure{"trash", Failing::Trash, "finalize-output-file-candidate", {}}),
    test_support::CaseName());

TEST_F(CrossFileSystemTest, LargeAttributesSurviveTheCopy) {
  // The cache directory's file system may not hold large values: the
  // temporary file is on a tmpfs of its own.
  ASSERT_TRUE(mount_tmpfs(dir / "cache"));
  const fs::path temporary = dir / "cache" / "clip.mp4";
  write(temporary, "across");
  const std::string tags(10000, 't');
  const std::string note = "small";
  if (::setxattr(temporary.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0)
    GTEST_SKIP() << "this tmpfs holds no large user attributes: " << std::strerror(errno);
  ASSERT_EQ(::setxattr(temporary.c_str(), "user.note", note.data(), note.size(), 0), 0) << std::strerror(errno);

  media_file::SuccessfulCandidate c;
  c.job = job(dir / "in" / "clip.mov");
  c.files = {{temporary.string(), (other / "clip.mp4").string(), 6}};
  c.temporary_outputs = {temporary.string()};
  auto out = finalize(c);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(names_in(other), std::vector<std::string>{"clip.mp4"});
  EXPECT_FALSE(fs::exists(temporary));
  const auto attribute = [&](const char* name) {
    std::string value(65536, '\0');
    const ssize_t n = ::getxattr((other / "clip.mp4").c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
  };
  const std::string copied = attribute("user.xdg.tags");
  EXPECT_EQ(copied.size(), tags.size());
  EXPECT_TRUE(copied == tags);
  EXPECT_EQ(attribute("user.note"), note);
}

TEST_F(OutputFilesTest, TimesAreCopiedWhenAsked) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  place(dir / "out", "clip");
  host.own->enableCopyFsMetadata = true;
  auto c = attempt(job(input), one_output("clip.mp4"), "x");
  struct stat st {};
  ASSERT_EQ(::stat(c.files[0].temporary_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

  host.own->enableCopyFsMetadata = false;
  host.copy_fs = true;
  auto d = attempt(job(input), one_output("clip.mp4"), "x", 1);
  ASSERT_EQ(::stat(d.files[0].temporary_path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1100000000) << "the file's own setting wins";
}

class ImagePostprocessTest : public OutputFilesTest {
 protected:
  void SetUp() override {
    OutputFilesTest::SetUp();
    if (!filemeta::test::have_image_tools()) GTEST_SKIP() << "ffmpeg and exiftool are needed";
    input = dir / "in" / "photo.jpg";
    fs::create_directories(input.parent_path());
    ASSERT_TRUE(filemeta::test::make_image(input.string()));
    ASSERT_TRUE(filemeta::test::tag_identifying(input.string()));
    place(dir / "out", "photo");
  }

  // The image job's output, made from a fresh untagged image.
  media_file::SuccessfulCandidate image_attempt(const std::string& metadata, const std::string& name,
                                                const std::string& codec_args = "") {
    JobRecord j = job(input, mf::MediaType::Image);
    j.presets_global = {{"metadata", {{"type", metadata}}}};
    const std::string label = j.id + "-iteration-0";
    auto prepared = block_on(output_files::prepare_output_files(host, j, one_output(name), label));
    EXPECT_TRUE(prepared) << prepared.error().render();
    const std::string tmp = prepared->temporary_outputs.at(0);
    EXPECT_TRUE(filemeta::test::make_image(tmp, codec_args));
    // ffmpeg writes no camera data: tag it as a converter that copies everything would.
    if (codec_args.empty()) {
      EXPECT_TRUE(filemeta::test::tag_identifying(tmp));
    }
    auto candidates = block_on(output_files::postprocess_output_files(host, j, one_output(name), prepared->files));
    EXPECT_TRUE(candidates) << candidates.error().render();
    media_file::SuccessfulCandidate c;
    c.job = j;
    c.files = candidates ? *candidates : std::vector<media_file::CandidateFile>{};
    c.temporary_outputs = prepared->temporary_outputs;
    return c;
  }

  fs::path input;
};

TEST_F(ImagePostprocessTest, StripRemovesLocationAndCameraKeepsOrientation) {
  auto c = image_attempt("stripped", "photo.jpg");
  finalize(c);
  const auto tags = filemeta::test::read_tags((dir / "out" / "photo.jpg").string());
  for (const char* gone : {"GPSLatitude", "Make", "Model"})
    EXPECT_FALSE(filemeta::test::has_tag(tags, gone)) << gone << " in " << tags.dump();
  EXPECT_EQ(filemeta::test::tag_value(tags, "Orientation"), json(6)) << tags.dump();
}

TEST_F(ImagePostprocessTest, OriginalKeepsTheInputsLocation) {
  // An untagged output: the location can only come from the input.
  JobRecord j = job(input, mf::MediaType::Image);
  j.presets_global = {{"metadata", {{"type", "original"}}}};
  auto prepared = block_on(output_files::prepare_output_files(host, j, one_output("photo.jpg"), "l"));
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(filemeta::test::make_image(prepared->temporary_outputs.at(0)));
  auto candidates = block_on(output_files::postprocess_output_files(host, j, one_output("photo.jpg"), prepared->files));
  ASSERT_TRUE(candidates) << candidates.error().render();
  const auto tags = filemeta::test::read_tags(candidates->at(0).temporary_path);
  EXPECT_NEAR(filemeta::test::tag_value(tags, "GPSLatitude").value_or(0).get<double>(), 48.1, 1e-6) << tags.dump();
}

TEST_F(ImagePostprocessTest, UnwritableOutputIsReportedOnceAndTheJobGoesOn) {
  const char* avif = "-c:v libaom-av1 -still-picture 1";
  if (!filemeta::test::make_image((dir / "probe.avif").string(), avif)) GTEST_SKIP() << "ffmpeg cannot write AVIF";
  auto c = image_attempt("stripped", "photo.avif", avif);
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_GT(c.files[0].size, 0u);
  auto events = tracked_so_far();
  int reports = 0;
  for (const auto& e : events) {
    if (const auto* error = e.get_if<analytics::events::NonFatalError>()) {
      EXPECT_EQ(error->message, "apply-image-metadata-macos");
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
  auto out = finalize(c);
  EXPECT_EQ(out.files.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "out" / "photo.avif"));
}

}  // namespace
}  // namespace quenlo::features::ext::engine
