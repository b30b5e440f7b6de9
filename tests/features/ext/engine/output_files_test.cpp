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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "features/analytics/analytics_support.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/filemeta/image_fixtures.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/output_file/provider.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
namespace models = jsbridge::models;
using mf::CurrentFileParams;
using mf::InputFileBehaviourParams;
using nlohmann::json;

// The private home of this process.
class PrivateHome : public ::testing::Environment {
 public:
  // Runs while the program's static objects are set up, through `home` below, so the variables are
  // in place before `main` and before a test can touch GIO.
  PrivateHome() {
    std::string tmpl = (fs::temp_directory_path() / "quenlo-home-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, which is why it gets a mutable string and
    // not a temporary.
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
    // Each directory exists before its variable points to it. `XDG_DATA_DIRS` and
    // `XDG_CONFIG_DIRS` are set as well, so the machine's own settings are not read through them.
    for (const auto& [name, dir] : vars) {
      fs::create_directories(root / dir);
      ::setenv(name, (root / dir).c_str(), 1);
    }
    // The XDG base directory specification asks for a runtime directory that only its owner can
    // enter.
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  // The form with an error code is used so that a tree which cannot be removed completely does not
  // throw out of the tear-down.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// GoogleTest takes ownership of the environment and deletes it at the end; this pointer only gives
// the tests access to `root`. It is valid from static initialisation on.
PrivateHome* const home = static_cast<PrivateHome*>(::testing::AddGlobalTestEnvironment(new PrivateHome));

// A rename onto this path fails as on a failing disk, and with
// `exchange_refused` an exchange of two names fails as on a file system that
// has none. The code under test calls the C library's rename and renameat2,
// which these definitions take the place of.
std::string failing_rename_target;
// A process-wide switch like the string above. `MountingTest::TearDown` resets both, so a fixture
// that sets them should derive from it.
bool exchange_refused = false;

// An empty target refuses nothing. The comparison is by exact text, so a test must spell the path
// just as the code under test passes it.
bool failing_rename(const char* to) { return !failing_rename_target.empty() && failing_rename_target == to; }

}  // namespace
}  // namespace quenlo::features::ext::engine

// Passes the call on through `renameat`, which is not replaced here; calling `rename` again would
// recurse. It is defined outside the namespaces with C linkage so that it takes the library
// function's name.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (quenlo::features::ext::engine::failing_rename(to)) {
    errno = EIO;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if (quenlo::features::ext::engine::failing_rename(to)) {
    errno = EIO;
    return -1;
  }
  // Only a call with the exchange flag is refused, so renames with other flags still work and the
  // fallback after a refused exchange can use them. `EINVAL` is what Linux gives when a file
  // system does not support a flag.
  if ((flags & RENAME_EXCHANGE) != 0 && quenlo::features::ext::engine::exchange_refused) {
    errno = EINVAL;
    return -1;
  }
  // Goes straight to the system call, because the library function of that name is the one
  // replaced here.
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace quenlo::features::ext::engine {
namespace {

// The value is a by-value parameter of a coroutine and so lives in its frame: the task can be
// awaited after the caller's own object has changed or gone.
runtime::Task<Result<CurrentFileParams>> fixed_params(CurrentFileParams params) { co_return params; }
runtime::Task<std::uint64_t> fixed_counter() { co_return 1; }
runtime::Task<bool> fixed_flag(bool value) { co_return value; }
runtime::Task<void> nothing() { co_return; }

// A host whose answers are public fields a test sets, and whose other calls are recorded for the
// test to look at. The fields are read at the time of each call, so a test can change a setting
// between two attempts on one host.
class TestHost final : public output_files::Host {
 public:
  explicit TestHost(shell::App& app) : app_(&app) {
    mf::output_file::Provider::Inputs inputs;
    // Reads `selected` through `this` at each call, so changes made after construction count. It
    // also ties the host to its address: it must not be moved or copied once built.
    inputs.selected_file_params = [this] { return fixed_params(selected); };
    inputs.output_file_counter = [] { return fixed_counter(); };
    inputs.default_pattern = "{input} {counter}";
    provider_ = mf::output_file::Provider::create(std::move(inputs)).value();
  }

  shell::App& app() const override { return *app_; }
  const mf::output_file::Provider& provider() const override { return *provider_; }
  Result<std::optional<CurrentFileParams>> per_file_params(std::string_view) const override { return own; }
  // Gives the file's own settings only if at least one concerns the output's folder, name or the
  // input's fate. A file whose only own setting is `enableCopyFsMetadata` therefore has no
  // override here.
  Result<std::optional<CurrentFileParams>> per_file_params_override(std::string_view) const override {
    if (!own || (!own->outputDirectory && !own->outputFileName && !own->inputFileBehaviour)) return std::nullopt;
    CurrentFileParams p = *own;
    // Cleared in the copy alone; `per_file_params` still returns the setting.
    p.enableCopyFsMetadata.reset();
    return p;
  }
  runtime::Task<Result<CurrentFileParams>> selected_file_params() const override { return fixed_params(selected); }
  runtime::Task<bool> enable_copy_fs_metadata() const override { return fixed_flag(copy_fs); }
  void set_predicted_outputs(const std::string& id, std::vector<std::string> paths) override {
    predicted[id] = std::move(paths);
  }
  void set_execution_presets(const std::string& id, std::uint64_t iteration, json presets) override {
    execution_presets[id] = {iteration, std::move(presets)};
  }
  // This is not a coroutine itself: the trace is stored as soon as the function is called, whether
  // or not the returned task is awaited.
  runtime::Task<void> record_trace(const JobRecord&, std::string, debug_traces::InnerEvent event) override {
    traces.push_back(std::move(event));
    return nothing();
  }
  // What the input's path holds and what lies beside it when the outputs are recorded.
  runtime::Task<Result<void>> record_outputs(const JobRecord& job, const std::string&,
                                             const std::vector<OutputFileInfo>& outputs) override {
    // The snapshot is taken before the refusal below, so `recorded` also holds the calls that are
    // answered with an error.
    recorded.push_back({read_or_none(job.input_file_path),
                        names_in(fs::path(job.input_file_path).parent_path()), outputs});
    if (refuse_record) co_return fail(*refuse_record);
    co_return Result<void>{};
  }
  // Returns the word "none" for a file that cannot be opened, so a missing input can be told from
  // an empty one; the free function `read` gives an empty string for both.
  static std::string read_or_none(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "none";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<CurrentFileParams> own;
  CurrentFileParams selected;
  bool copy_fs = false;
  std::map<std::string, std::vector<std::string>> predicted;
  std::map<std::string, std::pair<std::uint64_t, json>> execution_presets;
  std::vector<debug_traces::InnerEvent> traces;
  struct Recorded {
    std::string input_bytes;
    std::vector<std::string> beside_input;
    std::vector<OutputFileInfo> outputs;
  };
  std::vector<Recorded> recorded;
  // When set, `record_outputs` fails with this text, as if the row naming the outputs could not be
  // written.
  std::optional<std::string> refuse_record;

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
// Creates missing parents and replaces the old content. The stream is a temporary, closed at the
// end of the statement, so the bytes can be read once this returns.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

StagesFiles one_output(const std::string& name) {
  StagesFiles files;
  files.emplace("out", models::stages_file::Output{name});
  return files;
}

class OutputFilesTest : public analytics::test::AnalyticsFixture {
 protected:
  void SetUp() override {
    // A folder per test inside the private home. The name of a parameterised test contains a
    // slash, as in `Names/second`, so this may create more than one level.
    dir = home->root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
  }

  // The job of `input` as admitted now.
  JobRecord job(const fs::path& input, mf::MediaType type = mf::MediaType::Video) {
    JobRecord j;
    j.id = "file_abc";
    j.input_file_path = input.string();
    j.presets_global = json::object();
    j.media_type = type;
    // The identity is taken at the moment of this call: whatever happens to the file afterwards
    // can be noticed by comparing with it. If it cannot be read, the job simply carries none.
    j.input_identity = placement::identity_of(input.string()).value_or(std::nullopt);
    return j;
  }

  // The output goes to `out_dir` as `name` (no extension).
  void place(const fs::path& out_dir, const std::string& name,
             InputFileBehaviourParams behaviour = InputFileBehaviourParams::Keep) {
    // Replaces all of the file's own settings, so anything a test adds to `host.own`, such as
    // copying times, has to be set after this call.
    CurrentFileParams p;
    p.outputDirectory = mf::file_params::CustomDirectory{out_dir.string()};
    p.outputFileName = mf::file_params::SpecificName{name};
    p.inputFileBehaviour = behaviour;
    host.own = p;
  }

  // The outputs' final paths, as a job's iteration walks them.
  output_files::FinalPaths finals_of(const JobRecord& j, const StagesFiles& files) {
    return block_on(output_files::final_paths(host, j, files));
  }

  // A finished attempt: its stage files written with `bytes`, post-processed.
  media_file::SuccessfulCandidate attempt(const JobRecord& j, const StagesFiles& files, const std::string& bytes,
                                          std::uint64_t iteration = 0) {
    // The label includes the iteration, so two attempts of one job get separate temporary folders
    // and cannot read each other's files.
    const std::string label = j.id + "-iteration-" + std::to_string(iteration);
    auto prepared = block_on(output_files::prepare_output_files(host, j, files, label));
    EXPECT_TRUE(prepared) << prepared.error().render();
    // Plays the part of the tool: the stage files are named by the preparation and have to exist
    // before post-processing turns them into candidates. Temporary stage files are written too,
    // with the same bytes.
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

  // For finalisations that must not return an error; `failure` and `warning` inside the result are
  // left to the caller. After an error it returns an empty result, so a following check on `files`
  // fails cleanly.
  media_file::FinalizedOutput finalize(media_file::SuccessfulCandidate c) {
    auto out = block_on(media_file::finalize_successful_candidate(host, std::move(c)));
    EXPECT_TRUE(out) << out.error().render();
    return out ? *out : media_file::FinalizedOutput{};
  }

  // The home Trash of the freedesktop specification, below the private data directory. It is
  // shared by all tests run in one process, so tests should look for their own file names in it.
  fs::path trash_files() const { return fs::path(::getenv("XDG_DATA_HOME")) / "Trash" / "files"; }

  fs::path dir;
  TestHost host{app_};
};

// Held paths looked up by name and by spelling, as an indexed source does.
class WalkedIndex final : public mf::output_file::HeldNames::Index {
 public:
  explicit WalkedIndex(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  // Offers the match only those held paths whose full name or `name_stem` equals the name asked
  // for. The path's folder is not compared here; that is left to `match`.
  bool any_named(const std::string&, std::string_view name,
                 const mf::output_file::HeldNames::PathMatch& match) const override {
    return std::ranges::any_of(paths_, [&](const std::string& p) {
      const std::string_view held = mf::file_paths::name_view(p);
      return (held == name || mf::output_file::name_stem(held) == name) && match(p);
    });
  }
  // The way to reach held paths whose written name differs from the one they are compared by, and
  // which a lookup by name would miss.
  bool any_unplain(const std::string&, const mf::output_file::HeldNames::PathMatch& match) const override {
    return std::ranges::any_of(paths_,
                               [&](const std::string& p) { return !mf::output_file::spelled_plainly(p) && match(p); });
  }
  bool live(const std::string&, std::string_view) const override { return false; }

 private:
  std::vector<std::string> paths_;
};

// Resolving many paths at once gives what resolving each one gives, links,
// missing parts and odd spellings included.
TEST_F(OutputFilesTest, PathsResolvedTogetherCompareAsEachAlone) {
  write(dir / "real" / "a.mp4", "a");
  write(dir / "real" / "b.mp4", "b");
  // From here `linked/a.mp4` and `real/a.mp4` are two spellings of one file, and `to-a.mp4` adds a
  // third through a link to the file itself.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "real" / "a.mp4", dir / "real" / "to-a.mp4");
  fs::create_symlink(dir / "nowhere", dir / "real" / "dangling.mp4");
  const std::string d = dir.string();
  // Besides the links, the list has a path below a regular file, doubled slashes, dot segments,
  // trailing slashes, a relative path, the root and a folder that does not exist.
  const std::vector<std::string> paths{
      d + "/real/a.mp4",         d + "/real/b.mp4",          d + "/linked/a.mp4",        d + "/real/to-a.mp4",
      d + "/linked/to-a.mp4",    d + "/real/dangling.mp4",   d + "/real/missing.mp4",    d + "/gone/a.mp4",
      d + "/real/a.mp4/x",       d + "/real/../real/b.mp4",  d + "/real//a.mp4",         d + "/real/.",
      d + "/real/",              "relative/a.mp4",           "/",                        d + "/linked"};
  // Both sides are sets, so spellings of one file fall together on each. The test compares the
  // resulting texts, not their number or order.
  std::unordered_set<std::string> each;
  for (const std::string& p : paths) each.insert(output_files::compared_path(p));
  EXPECT_EQ(output_files::compared_paths(paths), each);
  // The link and the directory link name the same file as the plain path.
  EXPECT_EQ(output_files::compared_path(d + "/linked/to-a.mp4"), output_files::compared_path(d + "/real/a.mp4"));

  // Whether a held path lies at a path says what resolving them all says,
  // for paths where something lies and where nothing does.
  std::vector<std::string> asked = paths;
  for (const std::string& extra : {d + "/linked/missing.mp4", d + "/real/other.mp4", d + "/gone/b.mp4",
                                   d + "/nowhere", d + "/real/a.mp4/y", d + "/real/b\\c.mp4", d + "/real/\xff.mp4",
                                   d + "/real/b/c.mp4", d + "/real/\xef\xbf\xbd.mp4"})
    asked.push_back(extra);
  std::vector<std::string> held_paths = paths;
  // This name and the `\xff` one asked above are both invalid as UTF-8. They turn into the same
  // replacement character, as does the name written with that character's own bytes, so each is
  // found at the other.
  held_paths.push_back(d + "/real/\xfe.mp4");
  held_paths.push_back(d + "/real/b\\c.mp4");
  // The reference answer: resolve all held paths and look the asked one up in the set. `held_at`
  // has to agree with it without being given the set.
  const std::unordered_set<std::string> all = output_files::compared_paths(held_paths);
  const mf::output_file::HeldNames held(held_paths);
  // The same paths behind an index that answers only what it is asked.
  const auto files = std::make_shared<const mf::output_file::HeldFiles>(mf::output_file::HeldFiles{
      std::make_shared<const mf::output_file::HeldFile>(mf::output_file::HeldFile{"/other", held_paths, false, {}, 0})});
  // Built on the same paths, but its answers come through `WalkedIndex`, which shows whether the
  // questions `held_at` asks are enough to find every match.
  const mf::output_file::HeldNames indexed(files, "/asking", std::make_shared<const WalkedIndex>(held_paths));
  for (const std::string& p : asked) {
    // Both sources must agree with the full set for every path, and an empty source must hold
    // nothing.
    EXPECT_EQ(output_files::held_at(p, held), all.contains(output_files::compared_path(p))) << p;
    EXPECT_EQ(output_files::held_at(p, indexed), all.contains(output_files::compared_path(p))) << p;
    EXPECT_FALSE(output_files::held_at(p, mf::output_file::HeldNames{})) << p;
  }
  // These fixed answers stand beside the comparison above, so the test cannot pass merely because
  // `held_at` and `compared_paths` are wrong in the same way.
  EXPECT_TRUE(output_files::held_at(d + "/real/b/c.mp4", indexed));  // the held b\c.mp4, by its compared text
  EXPECT_TRUE(output_files::held_at(d + "/real/missing.mp4", held));
  EXPECT_TRUE(output_files::held_at(d + "/real/\xff.mp4", held));  // compared as the same lossy text
  EXPECT_FALSE(output_files::held_at(d + "/real/other.mp4", held));
}

// The plain course: prepare, post-process, place. The input and the output folder are different,
// so neither a conflict nor a backup comes in.
TEST_F(OutputFilesTest, SameFileSystemWithKeep) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(dir / "out", "clip small");
  auto c = attempt(job(input), one_output("clip small.mp4"), "result");
  ASSERT_EQ(c.files.size(), 1u);
  // Six bytes for the word "result". The size is measured in post-processing and must still be the
  // same after the placement.
  EXPECT_EQ(c.files[0].size, 6u);
  EXPECT_TRUE(c.files[0].temporary_path.starts_with(::getenv("XDG_CACHE_HOME"))) << c.files[0].temporary_path;

  // A copy of the candidate is finalised, so its temporary path can still be checked afterwards.
  auto out = finalize(c);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, (dir / "out" / "clip small.mp4").string());
  EXPECT_EQ(out.files[0].size, 6u);
  EXPECT_EQ(read(dir / "out" / "clip small.mp4"), "result");
  EXPECT_EQ(read(input), "input");
  EXPECT_FALSE(fs::exists(c.files[0].temporary_path));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"clip small.mp4"});
  // The attempt has index 0, while the number handed to the host with the presets is 1.
  EXPECT_EQ(host.execution_presets.at("file_abc").first, 1u);
}

TEST_F(OutputFilesTest, MoveToTrashWithOutputOnTheInput) {
  const fs::path input = dir / "photo_trash.jpg";
  write(input, "original");
  place(dir, "photo_trash", InputFileBehaviourParams::MoveToTrash);
  auto preflight = block_on(output_files::preflight_output_paths(host, job(input), finals_of(job(input), one_output("photo_trash.jpg"))));
  ASSERT_TRUE(preflight) << preflight.error().render();
  // Three outcomes are possible: an error, a conflict inside a successful result, or an empty one.
  // Empty means the job may go on, since the input gives up its place by going to the Trash.
  EXPECT_FALSE(*preflight);

  auto out = finalize(attempt(job(input), one_output("photo_trash.jpg"), "smaller"));
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_FALSE(out.warning || out.failure) << out.warning.value_or(out.failure.value_or(""));
  EXPECT_EQ(read(input), "smaller");
  // The original was exchanged with the output and left from its backup name.
  const auto trashed = names_in(trash_files());
  // Exactly one file is expected in the whole Trash folder, which relies on this test having the
  // process to itself.
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].starts_with("photo_trash - BACKUP ") && trashed[0].ends_with(".jpg")) << trashed[0];
  EXPECT_EQ(read(trash_files() / trashed[0]), "original");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"photo_trash.jpg"}) << "no backup left";
}

TEST_F(OutputFilesTest, ClipboardSourceNeverTrashes) {
  const fs::path input = dir / "in" / "pasted_clip.png";
  write(input, "pasted");
  place(dir / "out", "pasted_clip", InputFileBehaviourParams::MoveToTrash);
  JobRecord j = job(input);
  // The source is the only thing that differs from a normal job with the Trash asked for, and it
  // is enough to keep the input.
  j.source = mf::source::ClipboardMonitor{};
  auto out = finalize(attempt(j, one_output("pasted_clip.png"), "small"));
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(read(input), "pasted");
  EXPECT_FALSE(fs::exists(trash_files() / "pasted_clip.png"));
}

// `source`, `own` and `preset` may each be absent, which is different from being set to keep: an
// absent own setting lets the preset decide.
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
  // The file does not exist, and need not: the decision is made from the settings and the source
  // alone.
  JobRecord j = job(dir / "x.mov");
  j.source = c.source;
  auto r = block_on(output_files::input_moves_to_trash(host, j));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, c.expected);
}

constexpr auto kKeep = InputFileBehaviourParams::Keep;
constexpr auto kTrash = InputFileBehaviourParams::MoveToTrash;

// The order of precedence is clipboard source, then the file's own setting, then the preset, then
// keep. The last row asks for the Trash in both settings and still keeps the input.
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
  auto r = block_on(output_files::preflight_output_paths(host, job(input), finals_of(job(input), one_output("photo.jpg"))));
  ASSERT_TRUE(r) << r.error().render();
  // The conflict is a value in a successful result, with a kind of its own; an error is kept for a
  // check that could not be made.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->message, "output-file-is-input-file input_path=" + input.string() + " output_path=" + input.string());
  EXPECT_EQ((*r)->kind, JobErrorKind::OutputWouldReplaceInput);

  // Post-processing refuses it as well.
  auto prepared = block_on(output_files::prepare_output_files(host, job(input), one_output("photo.jpg"), "l"));
  ASSERT_TRUE(prepared);
  // No stage file was written here, yet the conflict is what gets reported. It is therefore found
  // before the temporary output is looked at.
  auto post = block_on(output_files::postprocess_output_files(host, job(input), one_output("photo.jpg"), prepared->files));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "output-file-is-input-file");
  EXPECT_EQ(read(input), "original");
}

// The outputs' final paths come from one walk that stops at the first bad
// name. A conflict with the input before it still wins over it, as when each
// was checked in turn; the prediction fails on it and stores nothing.
TEST_F(OutputFilesTest, PreflightAndPredictionReadOneWalkOfTheOutputs) {
  const fs::path input = dir / "photo.png";
  write(input, "original");
  StagesFiles files;
  // The walk goes through the entries as a, b, c, d. The temporary entry b has no final path, c is
  // refused because it leads out of the folder, and d is not reached, so only the path of a is
  // collected.
  files.emplace("a", models::stages_file::Output{"photo.jpg"});
  files.emplace("b", models::stages_file::Temporary{"scratch.log"});
  files.emplace("c", models::stages_file::Output{"../up.jpg"});
  files.emplace("d", models::stages_file::Output{"photo.webp"});
  place(dir / "out", "photo");

  output_files::FinalPaths finals = block_on(output_files::final_paths(host, job(input), files));
  EXPECT_EQ(finals.paths, std::vector<std::string>{(dir / "out" / "photo.jpg").string()});
  ASSERT_TRUE(finals.failure);
  EXPECT_EQ(finals.failure->message(), "output-file-name-invalid name=../up.jpg");
  // With the output in another folder there is no conflict with the input, so the bad name comes
  // through as an error. The prediction below fails in the same way and leaves the host without an
  // entry.
  auto preflight = block_on(output_files::preflight_output_paths(host, job(input), finals));
  ASSERT_FALSE(preflight);
  EXPECT_EQ(preflight.error().message(), "output-file-name-invalid name=../up.jpg");
  Result<void> predicted = output_files::predict_output_files(host, job(input), finals);
  ASSERT_FALSE(predicted);
  EXPECT_EQ(predicted.error().message(), "output-file-name-invalid name=../up.jpg");
  EXPECT_FALSE(host.predicted.contains("file_abc"));

  // The first output lands on the input: that is what the preflight reports.
  place(dir, "photo");
  // Placed in the input's folder, `photo.png` is the input itself. The walk still stops at c, so
  // its result now holds both a conflicting path and a failure.
  files.at("a") = models::stages_file::Output{"photo.png"};
  finals = block_on(output_files::final_paths(host, job(input), files));
  ASSERT_TRUE(finals.failure);
  preflight = block_on(output_files::preflight_output_paths(host, job(input), finals));
  ASSERT_TRUE(preflight) << preflight.error().render();
  ASSERT_TRUE(*preflight);
  EXPECT_EQ((*preflight)->message, "output-file-is-input-file input_path=" + input.string() +
                                       " output_path=" + input.string());

  // Going to the Trash, the input may be replaced; the bad name still fails the prediction.
  place(dir, "photo", InputFileBehaviourParams::MoveToTrash);
  // `finals` is not computed again: only the input's fate changed, and the preflight reads that
  // from the host when it is called.
  preflight = block_on(output_files::preflight_output_paths(host, job(input), finals));
  ASSERT_TRUE(preflight) << preflight.error().render();
  EXPECT_FALSE(*preflight);
  predicted = output_files::predict_output_files(host, job(input), finals);
  ASSERT_FALSE(predicted);
  EXPECT_EQ(predicted.error().message(), "output-file-name-invalid name=../up.jpg");

  // Good names: every output predicted, and the stage files prepared from the
  // output resolved once.
  files.at("c") = models::stages_file::Output{"photo.avif"};
  finals = block_on(output_files::final_paths(host, job(input), files));
  ASSERT_FALSE(finals.failure) << finals.failure->render();
  ASSERT_TRUE(finals.resolved);
  ASSERT_TRUE(output_files::predict_output_files(host, job(input), finals));
  // All three final paths are predicted, including the one that is the input. The temporary entry
  // is left out.
  EXPECT_EQ(host.predicted.at("file_abc"),
            (std::vector<std::string>{input.string(), (dir / "photo.avif").string(), (dir / "photo.webp").string()}));
  auto prepared = block_on(output_files::prepare_output_files(host, job(input), files, "l", finals.resolved));
  ASSERT_TRUE(prepared) << prepared.error().render();
  // Five names for the tool, which are the input and the four stage files. Four temporary outputs,
  // because the scratch file has to be cleaned up like the others but the input must not.
  EXPECT_EQ(prepared->files.size(), 5u);
  EXPECT_EQ(prepared->temporary_outputs.size(), 4u);
  // The resolved output is an optional shortcut: without it the preparation resolves the output
  // itself and must arrive at the same paths.
  auto alone = block_on(output_files::prepare_output_files(host, job(input), files, "l"));
  ASSERT_TRUE(alone) << alone.error().render();
  EXPECT_EQ(alone->files, prepared->files);
  EXPECT_EQ(alone->temporary_outputs, prepared->temporary_outputs);
}

TEST_F(OutputFilesTest, ExistingOutputIsBackedUpNeverReplaced) {
  const fs::path input = dir / "in" / "photo.png";
  write(input, "input");
  place(dir / "out", "photo");
  write(dir / "out" / "photo.jpg", "first");
  // Every backup name of the next seconds is taken: the backup must add " (2)".
  const std::int64_t now = std::time(nullptr);
  // The backup name holds the current second. Taking thirty seconds' worth of names in advance
  // means the first choice is occupied whenever the finalisation happens within that time.
  for (int k = 0; k < 30; ++k) write(dir / "out" / ("photo - BACKUP " + std::to_string(now + k) + ".jpg"), "taken");

  finalize(attempt(job(input), one_output("photo.jpg"), "second"));
  EXPECT_EQ(read(dir / "out" / "photo.jpg"), "second");
  int kept = 0;
  for (const auto& name : names_in(dir / "out")) {
    // The one new name holds the earlier output, and every other file apart from the output must
    // still have its own content: a backup never overwrites a file that has its name.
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
  // The second is not known in advance, so it is bracketed by two readings of the clock and then
  // taken from the name for the exact comparison.
  const std::int64_t before = std::time(nullptr);
  finalize(attempt(job(input), one_output("photo.jpg"), "second"));
  const std::int64_t after = std::time(nullptr);
  auto names = names_in(dir / "out");
  ASSERT_EQ(names.size(), 2u);
  const std::string& backup = names[0] == "photo.jpg" ? names[1] : names[0];
  // `stoll` stops at the first character that is not a digit, here the dot before the extension.
  const std::int64_t t = std::stoll(backup.substr(std::string("photo - BACKUP ").size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(backup, "photo - BACKUP " + std::to_string(t) + ".jpg");
  EXPECT_EQ(read(dir / "out" / backup), "first");
}

// `expected` is the path on success and the error's message on failure, so one table covers both.
struct BackupCase {
  const char* name;
  const char* final_path;
  unsigned attempt;
  const char* expected;  // or the error
};

class BackupNameTable : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupNameTable, Names) {
  const auto& c = GetParam();
  // The time is passed in, so the names can be compared exactly. Attempt 1 gives the bare name,
  // and later attempts add their number, as in " (2)".
  auto r = media_file::backup_path(c.final_path, 1700000000, c.attempt);
  EXPECT_EQ(r ? *r : r.error().message(), c.expected);
}

// Only the last extension is split off, so `a.b.jpg` keeps `a.b` in front. A name that starts with
// its only dot has no extension, and `..` has no stem to build a backup name from.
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
  // Uses the label that `attempt` builds for iteration 0, so the folder checked here is the one
  // for the job's first attempt.
  auto prepared = block_on(output_files::prepare_output_files(host, job(input), files, "file_abc-iteration-0"));
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_EQ(prepared->files.at("input"), input.string());
  // One path for the output and one for the temporary file. The input is in `files` but not in
  // this list, which is the list of files to delete.
  ASSERT_EQ(prepared->temporary_outputs.size(), 2u);
  const std::string pass = prepared->files.at("pass");
  EXPECT_NE(pass.find("intermediate-output/file_abc-iteration-0/.quenlo-tmp-file_abc-iteration-0-"), std::string::npos)
      << pass;
  EXPECT_TRUE(pass.ends_with(".log")) << pass;

  auto c = attempt(job(input), files, "bytes");
  ASSERT_EQ(c.files.size(), 1u) << "a temporary file is no candidate";
  finalize(c);
  // The whole list is removed, including the pass log that never became a candidate.
  for (const auto& p : c.temporary_outputs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(input));
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"clip.mp4"});
}

TEST_F(OutputFilesTest, PredictionAndCleaning) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(dir / "out", "clip");
  ASSERT_TRUE(output_files::predict_output_files(host, job(input), finals_of(job(input), one_output("clip.mp4"))));
  EXPECT_EQ(host.predicted.at("file_abc"), std::vector<std::string>{(dir / "out" / "clip.mp4").string()});

  auto c = attempt(job(input), one_output("clip.mp4"), "bytes", 2);
  c.quality = "low";
  // Cleaning a candidate that was kept for comparison removes its files without placing anything,
  // and writes one trace that identifies the candidate by iteration and quality.
  block_on(media_file::clean_retained_candidate(host, c));
  for (const auto& p : c.temporary_outputs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(input));
  ASSERT_EQ(host.traces.size(), 1u);
  const auto* cleaned = std::get_if<debug_traces::InnerEvent::OutputSizeRetryCandidateCleaned>(&host.traces[0].value);
  ASSERT_NE(cleaned, nullptr);
  EXPECT_EQ(cleaned->iteration_index, 2u);
  EXPECT_EQ(cleaned->quality, "low");
  // The count covers the single temporary output; the input is not among the cleaned paths.
  EXPECT_EQ(cleaned->paths_count, 1u);
}

TEST_F(OutputFilesTest, AnotherFileSystemWithKeep) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // The device numbers decide whether a plain rename could work between the two places. If they
  // are equal, the test would not exercise the copy and is skipped.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not another file system here";
  std::string tmpl = (shm / "quenlo-out-XXXXXX").string();
  const fs::path out_dir = ::mkdtemp(tmpl.data());

  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  place(out_dir, "clip");
  host.copy_fs = true;
  // `utimensat` takes the access time first and the modification time second; the second one is
  // checked at the end.
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  // Set before the attempt, because post-processing copies the times to the temporary output. The
  // placement then has to carry them over to the other file system.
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

// Tmpfs mounts of the test's own (as root), gone with it.
class MountingTest : public OutputFilesTest {
 protected:
  // The switches are cleared first so that nothing afterwards meets a refused rename. Mounts go in
  // reverse order because a later one may lie inside an earlier one, and `MNT_DETACH` lets go even
  // of a mount still in use.
  void TearDown() override {
    failing_rename_target.clear();
    exchange_refused = false;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    OutputFilesTest::TearDown();
  }
  // Returns false when the mount fails, with `errno` telling why for the callers' skip messages.
  // Only mounts that succeeded are listed for the tear-down.
  bool mount_tmpfs(const fs::path& at, const char* size = "16m") {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts.push_back(at);
    return true;
  }

  std::vector<fs::path> mounts;
};

// The final directory is a tmpfs mounted for the test: another file system
// than the temporary files in the cache directory.
class CrossFileSystemTest : public MountingTest {
 protected:
  void SetUp() override {
    MountingTest::SetUp();
    // Skipping in the set-up keeps the test body from running; the tear-down still runs and
    // unmounts whatever was mounted.
    if (!mount_tmpfs(dir / "other")) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
    other = dir / "other";
  }

  fs::path other;
};

enum class Failing { Rename, Backup };

// `left` lists what the final directory holds after the failure: nothing, or the entry that could
// not be moved aside.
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
      // The output is copied to a hidden part file on the final file system and then renamed into
      // place. Refusing this one target makes the last step fail after the copy is complete.
      failing_rename_target = final.string();
      cause = "fs-rename-error from=" + (other / ".quenlo-file_abc-1.part").string() + " to=" + final.string();
      break;
    case Failing::Backup:
      // A mount point cannot be renamed to its backup name.
      place(other, "clip");
      // The mount creates the directory `clip.mp4`, which counts as an existing output and so has
      // to be backed up first. That rename fails because Linux does not rename a mount point.
      ASSERT_TRUE(mount_tmpfs(final));
      // The text stops after "to=" because the backup name contains the time; the check below
      // compares the beginning only.
      cause = "fs-rename-error from=" + final.string() + " to=";
      break;
  }
  write(input, "input");
  auto candidate = attempt(job(input), one_output("clip.mp4"), "result");
  ASSERT_EQ(candidate.files.size(), 1u);
  const std::string temporary = candidate.files[0].temporary_path;

  // Calls the finalisation directly, since the helper `finalize` records an error as a test
  // failure.
  auto out = block_on(media_file::finalize_successful_candidate(host, candidate));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), std::string(c.id) + " path=" + temporary) << out.error().render();
  // The first entry of the chain is the error's own message and the second is its cause, hence at
  // least two.
  const auto chain = out.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_TRUE(chain[1].starts_with(cause)) << chain[1];
  EXPECT_EQ(read(temporary), "result") << "the temporary output stays where it was";
  EXPECT_EQ(names_in(other), c.left) << "no hidden copy is left";
  // The record exists to find a hidden copy after an interrupted run. Once the copy is removed,
  // the record has to go too.
  EXPECT_EQ(names_in(*placement::parts_record_directory()), std::vector<std::string>{}) << "nor its record";
}

// A failed rename leaves the directory empty, while a failed backup leaves the mount point. The
// error's id tells the two steps apart.
INSTANTIATE_TEST_SUITE_P(
    Table, PlacementFailureTable,
    ::testing::Values(PlacementFailure{"rename", Failing::Rename, "finalize-output-file-candidate", {}},
                      PlacementFailure{"backup", Failing::Backup, "postprocess-files-backup-existing-final-output",
                                       {"clip.mp4"}}),
    test_support::CaseName());

TEST_F(CrossFileSystemTest, LargeAttributesSurviveTheCopy) {
  // The cache directory's file system may not hold large values: the
  // temporary file is on a tmpfs of its own.
  ASSERT_TRUE(mount_tmpfs(dir / "cache"));
  const fs::path temporary = dir / "cache" / "clip.mp4";
  write(temporary, "across");
  // Ten thousand bytes are more than some file systems allow for one attribute, so both the
  // temporary file and its destination are on tmpfs here.
  const std::string tags(10000, 't');
  const std::string note = "small";
  if (::setxattr(temporary.c_str(), "user.xdg.tags", tags.data(), tags.size(), 0) != 0)
    GTEST_SKIP() << "this tmpfs holds no large user attributes: " << std::strerror(errno);
  ASSERT_EQ(::setxattr(temporary.c_str(), "user.note", note.data(), note.size(), 0), 0) << std::strerror(errno);

  // The candidate is built by hand because `attempt` would put the temporary file in the cache
  // directory. The input was never written, so the job carries no identity, which is fine with the
  // input being kept.
  media_file::SuccessfulCandidate c;
  c.job = job(dir / "in" / "clip.mov");
  // Temporary path, final path and size; 6 is the length of "across".
  c.files = {{temporary.string(), (other / "clip.mp4").string(), 6}};
  c.temporary_outputs = {temporary.string()};
  auto out = finalize(c);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(names_in(other), std::vector<std::string>{"clip.mp4"});
  EXPECT_FALSE(fs::exists(temporary));
  const auto attribute = [&](const char* name) {
    // The buffer has the largest size Linux allows for one attribute value, so a single call is
    // enough. A failed read gives an empty string, which the comparisons then report.
    std::string value(65536, '\0');
    const ssize_t n = ::getxattr((other / "clip.mp4").c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
  };
  const std::string copied = attribute("user.xdg.tags");
  EXPECT_EQ(copied.size(), tags.size());
  // Compared as a truth value, so a mismatch does not print two strings of ten thousand
  // characters.
  EXPECT_TRUE(copied == tags);
  EXPECT_EQ(attribute("user.note"), note);
}

// ---------------------------------------------------------------- the input's fate

std::vector<std::string> starting_with(const std::vector<std::string>& names, const std::string& prefix) {
  // Keeps the order of the names given. It narrows the listing of the shared Trash to the files of
  // one test.
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.starts_with(prefix)) out.push_back(n);
  return out;
}

// An output named like its input that goes to the Trash: the two are
// exchanged in one step, and the original leaves from the backup name it
// ended under. Where the file system refuses the exchange, the original steps
// aside to that name first. A folder on a tmpfs has no Trash: the job is done
// all the same, with the original kept beside its output and a warning.
struct ReplaceCase {
  const char* name;
  bool exchange_refused;
  bool tmpfs_folder;
};

class ReplaceTable : public MountingTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceTable, TheOutputTakesTheInputsPlaceAndTheOriginalIsNeverLost) {
  const auto& c = GetParam();
  const fs::path folder = dir / "folder";
  // The mount must come before the input is written, or the new tmpfs would cover the file.
  if (c.tmpfs_folder && !mount_tmpfs(folder)) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  // Both kinds of replacement must end in the same files; only the way there differs.
  exchange_refused = c.exchange_refused;
  const fs::path input = folder / "swap.mp4";
  write(input, "original");
  place(folder, "swap", kTrash);
  auto candidate = attempt(job(input), one_output("swap.mp4"), "output");
  auto out = finalize(candidate);

  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, input.string());
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(read(input), "output");
  EXPECT_FALSE(fs::exists(candidate.files[0].temporary_path));
  // Everything is collected before the two outcomes are told apart. The reports are those sent
  // under the one id used for an input that could not go to the Trash.
  const auto trashed = starting_with(names_in(trash_files()), "swap");
  const auto beside = names_in(folder);
  const auto reports = analytics::test::errors_of(tracked_so_far(), "finalize-input-trash-error");
  if (c.tmpfs_folder) {
    ASSERT_EQ(beside.size(), 2u);
    // The backup comes first because a space sorts before a dot: `swap - BACKUP …` before
    // `swap.mp4`.
    const std::string original = beside[0];
    EXPECT_TRUE(original.starts_with("swap - BACKUP ") && original.ends_with(".mp4")) << original;
    EXPECT_EQ(read(folder / original), "original");
    EXPECT_EQ(trashed, std::vector<std::string>{});
    // The warning names the backup path and not the input's, since that is where the original lies
    // when the Trash refuses it. The rest of the text is GIO's.
    EXPECT_EQ(out.warning, "trash-delete-error path=" + (folder / original).string() +
                               ": Trashing on system internal mounts is not supported");
    EXPECT_EQ(reports.size(), 1u);
  } else {
    EXPECT_EQ(beside, std::vector<std::string>{"swap.mp4"});
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_TRUE(trashed[0].starts_with("swap - BACKUP ")) << trashed[0];
    EXPECT_EQ(read(trash_files() / trashed[0]), "original");
    EXPECT_FALSE(out.warning) << *out.warning;
    EXPECT_EQ(reports.size(), 0u);
  }
  EXPECT_EQ(names_in(*placement::parts_record_directory()), std::vector<std::string>{});
}

// The two switches are independent, so all four combinations are run.
INSTANTIATE_TEST_SUITE_P(Table, ReplaceTable,
                         ::testing::Values(ReplaceCase{"exchanged", false, false},
                                           ReplaceCase{"exchange_refused", true, false},
                                           ReplaceCase{"exchanged_on_tmpfs", false, true},
                                           ReplaceCase{"exchange_refused_on_tmpfs", true, true}),
                         test_support::CaseName());

// The row naming the outputs is written while the original is still on its
// path, and an output that is to take that path waits under its job's hidden
// name meanwhile, never under a name of its own.
struct RecordCase {
  const char* name;
  const char* output_name;
  std::vector<std::string> beside_when_recorded;
  const char* placed;
};

class RecordTable : public OutputFilesTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTable, TheRowIsWrittenBeforeTheOriginalLeaves) {
  const auto& c = GetParam();
  const fs::path input = dir / "swap.mp4";
  write(input, "original");
  place(dir, c.output_name, kTrash);
  auto out = finalize(attempt(job(input), one_output(std::string(c.output_name) + ".mp4"), "output"));

  // The row is written once. The host's snapshot from inside that call shows the order of the
  // steps, which the final state of the folder could not.
  ASSERT_EQ(host.recorded.size(), 1u);
  const TestHost::Recorded& recorded = host.recorded[0];
  EXPECT_EQ(recorded.input_bytes, "original");
  EXPECT_EQ(recorded.beside_input, c.beside_when_recorded);
  ASSERT_EQ(recorded.outputs.size(), 1u);
  // The row already gives the final path, even in the case where the output still waits under its
  // hidden name.
  EXPECT_EQ(recorded.outputs[0].path, (dir / c.placed).string());
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, recorded.outputs[0].path);
  EXPECT_EQ(read(dir / c.placed), "output");
  EXPECT_FALSE(out.warning) << *out.warning;
  EXPECT_EQ(starting_with(names_in(trash_files()), "swap").size(), 1u);
  // Afterwards the folder holds the output alone: the original has left and no hidden name
  // remains.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{c.placed});
}

// In the first case the output's name is the input's, so it waits as `.quenlo-file_abc-1.part`. In
// the second its name is free, and it is already in place when the row is written.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTable,
    ::testing::Values(RecordCase{"replacing", "swap", {".quenlo-file_abc-1.part", "swap.mp4"}, "swap.mp4"},
                      RecordCase{"beside", "swap small", {"swap small.mp4", "swap.mp4"}, "swap small.mp4"}),
    test_support::CaseName());

// The input stays, with the output beside it and a warning, when the row
// naming the output cannot be written, or another program has the input
// open: for writing, or only reading it.
enum class Keeping { RowRefused, OpenForWriting, OpenForReading };

// `placed` differs from `output_name` where the input keeps the name the output wanted; `reason`
// is the end of the expected warning.
struct KeptCase {
  const char* name;
  Keeping keeping;
  const char* output_name;
  const char* placed;
  const char* reason;
};

class KeptTable : public OutputFilesTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptTable, TheInputStaysWithItsOutputBesideIt) {
  const auto& c = GetParam();
  const fs::path input = dir / "kept.mp4";
  write(input, "input");
  place(dir, c.output_name, kTrash);
  auto candidate = attempt(job(input), one_output(std::string(c.output_name) + ".mp4"), "output");
  if (c.keeping == Keeping::RowRefused) host.refuse_record = "refused";
  // Stands in for another program with the input open. A refused row needs no such handle, and -1
  // marks that there is none to close.
  const int other = c.keeping == Keeping::RowRefused ? -1
                    : ::open(input.c_str(), (c.keeping == Keeping::OpenForWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  auto out = finalize(candidate);
  // Closed only after the finalisation, so the input is in use for as long as the decision is
  // made.
  if (other >= 0) ::close(other);

  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, (dir / c.placed).string());
  EXPECT_EQ(read(dir / c.placed), "output");
  EXPECT_EQ(read(input), "input");
  EXPECT_FALSE(out.failure) << *out.failure;
  // Keeping the input is a warning and not a failure: the output is complete and has its place, so
  // the job counts as done.
  EXPECT_EQ(out.warning, "trash-delete-error path=" + input.string() + ": " + c.reason);
  EXPECT_EQ(starting_with(names_in(trash_files()), "kept"), std::vector<std::string>{});
  // The listing also shows that neither a backup nor a hidden part file is left. A space sorts
  // before a dot, so `kept 1.mp4` comes before `kept.mp4`.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{c.placed, "kept.mp4"}));
  EXPECT_FALSE(fs::exists(candidate.files[0].temporary_path));
  EXPECT_EQ(names_in(*placement::parts_record_directory()), std::vector<std::string>{});
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "finalize-input-trash-error").size(), 1u);
}

// When the output wanted the input's own name, it gets the next free one: `kept` becomes `kept
// 1.mp4`. With a name of its own, nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Table, KeptTable,
    ::testing::Values(KeptCase{"row_refused_beside", Keeping::RowRefused, "kept small", "kept small.mp4", "refused"},
                      KeptCase{"row_refused_replacing", Keeping::RowRefused, "kept", "kept 1.mp4", "refused"},
                      KeptCase{"written_beside", Keeping::OpenForWriting, "kept small", "kept small.mp4",
                               "file-open-elsewhere"},
                      KeptCase{"written_replacing", Keeping::OpenForWriting, "kept", "kept 1.mp4",
                               "file-open-elsewhere"},
                      KeptCase{"read_replacing", Keeping::OpenForReading, "kept", "kept 1.mp4",
                               "file-open-elsewhere"}),
    test_support::CaseName());

// The input is compared with the file admitted before it goes to the Trash or
// gives its place: another file renamed over it or new content is left where
// it is, the job fails, and the output stays beside it; an input deleted
// meanwhile has nothing to lose: the job is done, with a warning.
enum class Change { RenamedOver, Rewritten, Deleted };

// The setting and the final name are separate, since an output that was to replace a changed input
// has to take another name.
struct ChangeCase {
  const char* name;
  Change change;
  const char* output_name;  // the file's setting
  const char* placed;       // where the output ends
};

class InputChangeTable : public OutputFilesTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(InputChangeTable, ALaterInputIsNeverTrashedOrReplaced) {
  const auto& c = GetParam();
  const fs::path input = dir / "edit.mp4";
  write(input, "admitted");
  place(dir, c.output_name, kTrash);
  // The identity is recorded inside `job` while the input is still the admitted one; the change
  // below comes after the attempt and before the finalisation.
  auto candidate = attempt(job(input), one_output(std::string(c.output_name) + ".mp4"), "output");
  switch (c.change) {
    case Change::RenamedOver:
      write(dir / "newer", "newer");
      // A rename over the path puts another file there, while the append below keeps the same file
      // and changes its content. Comparing only the file's number, or only its path, would miss
      // one of the two.
      fs::rename(dir / "newer", input);
      break;
    case Change::Rewritten:
      std::ofstream(input, std::ios::app) << " and more";
      break;
    case Change::Deleted:
      fs::remove(input);
      break;
  }
  // Read after the change, so the check at the end compares with the newer content and not with
  // what was admitted.
  const std::string left = c.change == Change::Deleted ? "" : read(input);
  auto out = finalize(candidate);

  const fs::path placed = dir / c.placed;
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].path, placed.string());
  EXPECT_EQ(read(placed), "output");
  EXPECT_EQ(starting_with(names_in(trash_files()), "edit"), std::vector<std::string>{});
  // With the input gone its path is free, so the output takes it even under the same name. There
  // was nothing to put in the Trash, which is only worth a warning.
  if (c.change == Change::Deleted) {
    EXPECT_FALSE(out.failure) << *out.failure;
    EXPECT_EQ(out.warning, "trash-delete-error path=" + input.string() + ": No such file or directory");
  } else {
    // A changed input makes this a failure, although the output is listed in `files`: the message
    // names both paths so that each file can be found.
    EXPECT_EQ(out.failure, "input-file-changed-during-processing path=" + input.string() + " output_path=" + placed.string());
    EXPECT_FALSE(out.warning);
    EXPECT_EQ(read(input), left) << "the later input is left as it is";
  }
}

// Each change is run with the output meant for the input's own name and with a name of its own.
// Only a replacement of a changed input leads to the numbered name `edit 1.mp4`.
INSTANTIATE_TEST_SUITE_P(
    Table, InputChangeTable,
    ::testing::Values(ChangeCase{"renamed_over_replacing", Change::RenamedOver, "edit", "edit 1.mp4"},
                      ChangeCase{"renamed_over_beside", Change::RenamedOver, "edit small", "edit small.mp4"},
                      ChangeCase{"rewritten_replacing", Change::Rewritten, "edit", "edit 1.mp4"},
                      ChangeCase{"rewritten_beside", Change::Rewritten, "edit small", "edit small.mp4"},
                      ChangeCase{"deleted_replacing", Change::Deleted, "edit", "edit.mp4"},
                      ChangeCase{"deleted_beside", Change::Deleted, "edit small", "edit small.mp4"}),
    test_support::CaseName());

// The Trash refuses an input on a tmpfs: with the output in place, the job is
// done, the input stays, and the refusal is its warning, reported once.
TEST_F(CrossFileSystemTest, AnInputTheTrashRefusesStaysAndWarns) {
  // The input is on the tmpfs and the output goes elsewhere, so the placement succeeds and the
  // Trash is the only step that can refuse.
  const fs::path input = other / "kept.mp4";
  write(input, "input");
  place(dir / "out", "kept small", kTrash);
  auto out = finalize(attempt(job(input), one_output("kept small.mp4"), "output"));
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(read(dir / "out" / "kept small.mp4"), "output");
  EXPECT_EQ(read(input), "input");
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(out.warning, "trash-delete-error path=" + input.string() + ": Trashing on system internal mounts is not supported");
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "finalize-input-trash-error").size(), 1u);
}

// An output that was not written whole is never placed, and its input stays.
TEST_F(MountingTest, AnUnwrittenOutputIsNeverPlacedAndItsInputStays) {
  const fs::path input = dir / "in" / "whole.mp4";
  write(input, "input");
  place(dir / "out", "whole small", kTrash);

  // No byte written.
  auto empty = attempt(job(input), one_output("whole small.mp4"), "");
  const std::string temporary = empty.files[0].temporary_path;
  auto out = finalize(empty);
  EXPECT_EQ(out.failure, "intermediate-output-empty path=" + temporary);

  // Written until its file system was full.
  const fs::path full = dir / "full";
  // With room for 4096 bytes, the file written next fills the file system completely.
  if (!mount_tmpfs(full, "4k")) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  write(full / "whole.mp4", std::string(4096, 'x'));
  media_file::SuccessfulCandidate filled;
  filled.job = job(input);
  // The size given matches the file, so the candidate looks complete by itself; the full file
  // system is what shows that more may have been meant to follow.
  filled.files = {{(full / "whole.mp4").string(), (dir / "out" / "whole small.mp4").string(), 4096}};
  filled.temporary_outputs = {(full / "whole.mp4").string()};
  out = finalize(filled);
  EXPECT_EQ(out.failure, "intermediate-output-disk-full path=" + full.string());

  EXPECT_TRUE(out.files.empty());
  // Neither attempt put anything under the final name, and both temporary files are gone, so a
  // retry does not find them.
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
  EXPECT_EQ(read(input), "input");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(names_in(full), std::vector<std::string>{}) << "the unfinished output is removed";
}

// What a placement stopped mid-copy leaves in a user's folder (its hidden
// copy, named after the job, and the record naming it) is removed once no
// placement holds the record; nothing but such copies is ever removed.
TEST_F(OutputFilesTest, HiddenCopiesOfUnfinishedPlacementsAreRemoved) {
  const fs::path folder = dir / "folder";
  write(folder / ".quenlo-file_gone-1.part", "partial");
  write(folder / "clip.mp4", "the user's");
  write(folder / ".quenlo-file_busy-1.part", "being copied");
  const fs::path records = *placement::parts_record_directory();
  // A record is named after its job and lists one path per line. This one also names the user's
  // `clip.mp4`, which must stay: being listed is not enough, the name has to be that of a hidden
  // copy.
  write(records / "file_gone",
        (folder / ".quenlo-file_gone-1.part").string() + "\n" + (folder / "clip.mp4").string() + "\n");
  write(records / "file_busy", (folder / ".quenlo-file_busy-1.part").string() + "\n");
  // A placement still going on holds its record.
  const int busy = ::open((records / "file_busy").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // `flock` belongs to the open file and not to the process, so the sweep, which opens the record
  // anew, meets this lock even though both run in one process.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  // Without an id all records are looked at. The unlocked one is worked off and removed with its
  // copy; the locked one and its copy stay.
  placement::remove_unfinished_parts();
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".quenlo-file_busy-1.part", "clip.mp4"}));
  EXPECT_EQ(names_in(records), std::vector<std::string>{"file_busy"});

  ::close(busy);
  // The lock went with the handle closed above, so the record could be worked off now; only the id
  // given here, which is another job's, keeps it.
  placement::remove_unfinished_parts("file_other");
  EXPECT_EQ(names_in(records), std::vector<std::string>{"file_busy"}) << "another job's record stays";
  placement::remove_unfinished_parts("file_busy");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(names_in(records), std::vector<std::string>{});
}

// Two digits per byte, so `/a` becomes `2f61`. A path with a tab or a line break can then not
// break up a record whose fields and lines are separated by them. Reading the bytes as unsigned
// keeps the shift in range for those above 127.
std::string hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) out += {kDigits[ch >> 4], kDigits[ch & 15]};
  return out;
}

// The record's line for an output staged at `part`, as the file there is now.
std::string staged_line(const fs::path& part, const fs::path& as, const fs::path& final_path) {
  // The device and file numbers are taken from `as`, not from `part`: after an exchange the output
  // lies at the final path, while the record still names the part path it was staged at.
  struct stat st {};
  EXPECT_EQ(::stat(as.c_str(), &st), 0) << as;
  return "staged\t" + hex(part.string()) + "\t" + std::to_string(st.st_dev) + "\t" + std::to_string(st.st_ino) +
         "\t" + hex(final_path.string()) + "\n";
}

// A run killed while an output replaced its input: the original that the
// exchange left under the hidden name gets its backup name, an output that
// never was exchanged is removed, and a file there that the job did not put
// there stays.
TEST_F(OutputFilesTest, AKilledReplacementLeavesTheOriginalUnderItsBackupName) {
  const fs::path folder = dir / "folder";
  const fs::path final_path = folder / "clip.mp4";
  const fs::path exchanged = folder / ".quenlo-file_k-1.part";
  const fs::path waiting = folder / ".quenlo-file_k-2.part";
  const fs::path foreign = folder / ".quenlo-file_k-3.part";
  write(final_path, "output");
  write(exchanged, "original");
  write(waiting, "a second output");
  write(foreign, "someone's");
  const fs::path records = *placement::parts_record_directory();
  // The output staged at the first name is at the final path since the exchange.
  write(records / "file_k", staged_line(exchanged, final_path, final_path) + "exchange\t" + hex(exchanged.string()) +
                                "\n" + staged_line(waiting, waiting, final_path) +
                                staged_line(foreign, final_path, final_path));

  placement::remove_unfinished_parts();
  const std::vector<std::string> names = names_in(folder);
  // Three of the four files remain: the waiting second output was still the file the record
  // describes and was removed.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  // Its numbers differ from the recorded ones, so the file is not the job's, although its name
  // looks like one of the job's hidden copies.
  EXPECT_EQ(names[0], ".quenlo-file_k-3.part");
  EXPECT_TRUE(names[1].starts_with("clip - BACKUP ") && names[1].ends_with(".mp4")) << names[1];
  // The original can be nowhere else, since the output holds its path; deleting this file as a
  // leftover would lose it.
  EXPECT_EQ(read(folder / names[1]), "original");
  EXPECT_EQ(names[2], "clip.mp4");
  EXPECT_EQ(read(final_path), "output");
  EXPECT_EQ(names_in(records), std::vector<std::string>{});
}

TEST_F(OutputFilesTest, TimesAreCopiedWhenAsked) {
  const fs::path input = dir / "in" / "clip.mov";
  write(input, "input");
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  place(dir / "out", "clip");
  // Set after `place`, which replaces all of the file's own settings. The host's general setting
  // is off at this point, so the copy comes from this one.
  host.own->enableCopyFsMetadata = true;
  auto c = attempt(job(input), one_output("clip.mp4"), "x");
  struct stat st {};
  // Looks at the temporary file, before any placement: the times are set in post-processing.
  ASSERT_EQ(::stat(c.files[0].temporary_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

  host.own->enableCopyFsMetadata = false;
  host.copy_fs = true;
  // A new iteration gets its own temporary file, so the time read below cannot be left over from
  // the first attempt.
  auto d = attempt(job(input), one_output("clip.mp4"), "x", 1);
  ASSERT_EQ(::stat(d.files[0].temporary_path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1100000000) << "the file's own setting wins";
}

class ImagePostprocessTest : public OutputFilesTest {
 protected:
  // Skips when the tools are missing, before anything is written. The input gets location and
  // camera tags, so a test can tell whether they reach the output.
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
    // The metadata choice comes from the job's own presets, not from the host's settings.
    j.presets_global = {{"metadata", {{"type", metadata}}}};
    const std::string label = j.id + "-iteration-0";
    auto prepared = block_on(output_files::prepare_output_files(host, j, one_output(name), label));
    EXPECT_TRUE(prepared) << prepared.error().render();
    const std::string tmp = prepared->temporary_outputs.at(0);
    EXPECT_TRUE(filemeta::test::make_image(tmp, codec_args));
    // ffmpeg writes no camera data: tag it as a converter that copies everything would.
    if (codec_args.empty()) {
      // Only images made with the default codec are tagged. With codec arguments the output keeps
      // what ffmpeg wrote.
      EXPECT_TRUE(filemeta::test::tag_identifying(tmp));
    }
    auto candidates = block_on(output_files::postprocess_output_files(host, j, one_output(name), prepared->files));
    EXPECT_TRUE(candidates) << candidates.error().render();
    media_file::SuccessfulCandidate c;
    c.job = j;
    // After a failed post-processing the candidate has no files, and the tests that go on notice
    // that from the sizes they check.
    c.files = candidates ? *candidates : std::vector<media_file::CandidateFile>{};
    c.temporary_outputs = prepared->temporary_outputs;
    return c;
  }

  fs::path input;
};

TEST_F(ImagePostprocessTest, StripRemovesLocationAndCameraKeepsOrientation) {
  auto c = image_attempt("stripped", "photo.jpg");
  finalize(c);
  // Read from the placed file, so the tags must also have stayed away through the placement.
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
  // Written between preparation and post-processing, the place a job's tool would have.
  ASSERT_TRUE(filemeta::test::make_image(prepared->temporary_outputs.at(0)));
  auto candidates = block_on(output_files::postprocess_output_files(host, j, one_output("photo.jpg"), prepared->files));
  ASSERT_TRUE(candidates) << candidates.error().render();
  // Read from the temporary file: the tags are merged in post-processing, and no finalisation is
  // needed to see them.
  const auto tags = filemeta::test::read_tags(candidates->at(0).temporary_path);
  EXPECT_NEAR(filemeta::test::tag_value(tags, "GPSLatitude").value_or(0).get<double>(), 48.1, 1e-6) << tags.dump();
}

TEST_F(ImagePostprocessTest, UnwritableOutputIsReportedOnceAndTheJobGoesOn) {
  const char* avif = "-c:v libaom-av1 -still-picture 1";
  // Tries the codec on a file of its own first, so an ffmpeg without it skips the test and does
  // not look like a failure of post-processing.
  if (!filemeta::test::make_image((dir / "probe.avif").string(), avif)) GTEST_SKIP() << "ffmpeg cannot write AVIF";
  auto c = image_attempt("stripped", "photo.avif", avif);
  // The metadata step fails for this format, but the converted image is kept as a candidate with
  // its size.
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_GT(c.files[0].size, 0u);
  auto events = tracked_so_far();
  int reports = 0;
  for (const auto& e : events) {
    // Other analytics events may be among those tracked and are passed over. Each non-fatal error
    // must be the expected one, and the count shows that it was sent once.
    if (const auto* error = e.get_if<analytics::events::NonFatalError>()) {
      EXPECT_EQ(error->message, "apply-image-metadata-macos");
      ++reports;
    }
  }
  EXPECT_EQ(reports, 1);
  // The placement is not affected by the failed metadata step: the image reaches its final name
  // like any other.
  auto out = finalize(c);
  EXPECT_EQ(out.files.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "out" / "photo.avif"));
}

}  // namespace
}  // namespace quenlo::features::ext::engine
