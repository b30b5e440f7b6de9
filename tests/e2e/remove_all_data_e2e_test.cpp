// Removing all data through the real program in a private home and keyring:
// the program ends, then its directories go and the passphrase is gone, while
// the home, the XDG roots and the temporary directory stay.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RemoveAllDataE2e, TheProgramEndsThenItsDirectoriesAndPassphraseAreGone) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const fs::path config = home.tmp.path() / "config" / "com.quenlo";
  const fs::path run = home.tmp.path() / "run";
  const fs::path temp = home.tmp.path() / "tmp";
  fs::create_directories(config);
  std::ofstream(config / "kept-until-now") << "x";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(temp);

  Running program(home, {{"XDG_RUNTIME_DIR", run.string()}, {"TMPDIR", temp.string()}});
  ASSERT_TRUE(program.client);
  // The passphrase and the databases exist before the command.
  ASSERT_TRUE(test_support::eventually([] { return !PrivateHome::passphrase().empty(); }, 30s));
  ASSERT_EQ(home.query_until(home.extensions_database, "SELECT count(*) FROM _migrations;", "2\n"), "2\n")
      << program.stderr_text();

  const auto answer = program.call("feature_settings_remove_all_data_and_quit");
  ASSERT_TRUE(answer.ok) << answer.text << program.stderr_text();
  EXPECT_EQ(answer.value, true);
  const auto status = program.process->wait();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_GE(*status, 0) << "ended by a signal";

  const auto gone = [&] {
    return !fs::exists(home.data) && !fs::exists(home.cache) && !fs::exists(config) &&
           fs::is_empty(run / "com.quenlo");
  };
  EXPECT_TRUE(test_support::eventually(gone, 60s)) << program.stderr_text();
  EXPECT_TRUE(PrivateHome::passphrase().empty());
  for (const fs::path& kept : {home.tmp.path(), home.tmp.path() / "data", home.tmp.path() / "cache",
                               home.tmp.path() / "config", temp})
    EXPECT_TRUE(fs::is_directory(kept)) << kept;
}

// A home whose clean-up script and marker live in directories of the test's
// own, so that the test sees when the script has run to its end.
struct CleanupHome : PrivateHome {
  fs::path run = tmp.path() / "run";
  fs::path temp = tmp.path() / "tmp";
  fs::path autostart_entry = tmp.path() / "config" / "autostart" / "com.quenlo.desktop";

  CleanupHome() {
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fs::create_directories(temp);
  }
  Env env() const { return {{"XDG_RUNTIME_DIR", run.string()}, {"TMPDIR", temp.string()}}; }

  // The script removes its marker and then itself as its last steps.
  bool script_finished() const {
    for (const std::string& name : test_support::names_in(run / "com.quenlo"))
      if (name.starts_with("quenlo-remove-all-data-")) return false;
    return true;
  }
};

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Past the start, whatever its end, so that no dependency check still runs
// when the command asks; then the command.
test_support::Answer remove_all_data(const CleanupHome& home, Running& program) {
  EXPECT_TRUE(test_support::eventually([] { return !PrivateHome::passphrase().empty(); }, 30s));
  EXPECT_EQ(home.query_until(home.extensions_database, "SELECT count(*) FROM _migrations;", "2\n"), "2\n")
      << program.stderr_text();
  EXPECT_TRUE(program.past_start()) << program.stderr_text();
  return program.call("feature_settings_remove_all_data_and_quit");
}

TEST(RemoveAllDataE2e, TheLoginItemGoesAndTheProgramEndsWithStatusZero) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  CleanupHome home;
  Running program(home, home.env());
  ASSERT_TRUE(program.client);
  ASSERT_EQ(program.call("feature_usersettings_set_launch_on_login_enabled", {{"enabled", true}}).value, true);
  ASSERT_TRUE(fs::exists(home.autostart_entry));

  const auto answer = remove_all_data(home, program);
  ASSERT_TRUE(answer.ok) << answer.text << program.stderr_text();
  EXPECT_EQ(answer.value, true);
  EXPECT_EQ(program.process->wait(), 0) << program.stderr_text();

  EXPECT_TRUE(test_support::eventually([&] { return home.script_finished(); }, 120s));
  EXPECT_FALSE(present(home.autostart_entry)) << "the program would start again at the next login";
  EXPECT_FALSE(present(home.data));
  EXPECT_TRUE(fs::is_directory(home.autostart_entry.parent_path())) << "the folder is the desktop's";
}

// Names that would change a script that spliced them in unquoted.
constexpr const char* kHostileName = "away it's $(touch pwned) `touch pwned` \"q\" ;* \n line";

TEST(RemoveAllDataE2e, BehindLinkedDirectoriesOnlyTheProgramsOwnEntriesGo) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  CleanupHome home;
  const fs::path away = home.tmp.path() / kHostileName;
  const fs::path data_target = away / "data";
  const fs::path cache_target = away / "cache";
  const fs::path third = home.tmp.path() / "third";
  for (const fs::path& dir : {data_target / "notes", cache_target, third}) fs::create_directories(dir);
  // What the user keeps beside the program's entries, and a link out of the
  // target that nothing may follow.
  std::ofstream(data_target / "keep.txt") << "mine";
  std::ofstream(data_target / "notes" / "n.txt") << "mine";
  std::ofstream(data_target / "quenlo.json.bak") << "mine";
  std::ofstream(cache_target / "keep.txt") << "mine";
  std::ofstream(third / "precious") << "mine";
  fs::create_directory_symlink(third, data_target / "link-out");
  fs::create_directories(home.data.parent_path());
  fs::create_directories(home.cache.parent_path());
  fs::create_directory_symlink(data_target, home.data);
  fs::create_directory_symlink(cache_target, home.cache);

  Running program(home, home.env());
  ASSERT_TRUE(program.client);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data_target / "databases_sqlite"); }, 30s));
  // A link inside the program's own directory is removed, never followed.
  fs::create_directory_symlink(third, data_target / "databases_sqlite" / "link-in");

  const auto answer = remove_all_data(home, program);
  // The program wrote into both targets.
  EXPECT_GT(test_support::names_in(cache_target).size(), 1u);
  ASSERT_TRUE(answer.ok) << answer.text << program.stderr_text();
  EXPECT_EQ(answer.value, true);
  EXPECT_EQ(program.process->wait(), 0) << program.stderr_text();

  EXPECT_TRUE(test_support::eventually([&] { return home.script_finished(); }, 120s));
  EXPECT_FALSE(present(home.data));
  EXPECT_FALSE(present(home.cache));
  EXPECT_EQ(test_support::names_in(data_target),
            (std::vector<std::string>{"keep.txt", "link-out", "notes", "quenlo.json.bak"}));
  EXPECT_EQ(test_support::names_in(cache_target), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read(data_target / "notes" / "n.txt"), "mine");
  EXPECT_EQ(read(third / "precious"), "mine");
  EXPECT_EQ(test_support::names_in(third), std::vector<std::string>{"precious"});
  EXPECT_TRUE(PrivateHome::passphrase().empty());
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(home.tmp.path() / "pwned"));
}

// The cache directory made one that the process cannot change: a read-only
// bind mount as root, no write permission for anyone else. Undone by the
// returned function; none when neither works here.
std::function<void()> make_unwritable(const fs::path& dir) {
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return [dir] { fs::permissions(dir, fs::perms::owner_all); };
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(dir.c_str(), MNT_DETACH);
    return nullptr;
  }
  return [dir] { ::umount2(dir.c_str(), MNT_DETACH); };
}

struct Stays {
  const char* name;
  // Prepares the home; the entry that would stay (the answer names it or,
  // when others would stay as well, its directory), and what undoes the cause.
  std::function<fs::path(const CleanupHome&, std::function<void()>& undo)> before_start;
  std::function<void(const CleanupHome&, std::function<void()>& undo)> before_command;
};

class SomethingWouldStay : public ::testing::TestWithParam<Stays> {};

// Answers failure, deletes nothing and keeps the passphrase; the program runs on.
TEST_P(SomethingWouldStay, TheCommandFailsAndNothingIsRemoved) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const Stays& c = GetParam();
  CleanupHome home;
  std::function<void()> undo;
  const fs::path stays = c.before_start(home, undo);

  Running program(home, home.env());
  ASSERT_TRUE(program.client);
  if (c.before_command) c.before_command(home, undo);
  if (!undo) GTEST_SKIP() << "no way to make a directory unwritable here";
  const auto answer = remove_all_data(home, program);
  undo();
  ASSERT_FALSE(answer.ok) << answer.text;
  ASSERT_TRUE(answer.value.is_string()) << answer.value;
  const std::string text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("settings-cleanup-check-paths")) << text;
  EXPECT_NE(text.find(stays.parent_path().string() + "/"), std::string::npos) << text;

  EXPECT_TRUE(program.process->running());
  EXPECT_FALSE(PrivateHome::passphrase().empty());
  EXPECT_TRUE(home.script_finished()) << "no script was written";
  EXPECT_TRUE(present(stays));
  EXPECT_TRUE(fs::exists(home.stores_database));
  program.stop();
}

INSTANTIATE_TEST_SUITE_P(
    RemoveAllDataE2e, SomethingWouldStay,
    ::testing::Values(
        Stays{"ReadOnlyLinkTarget",
              [](const CleanupHome& home, std::function<void()>&) {
                const fs::path target = home.tmp.path() / "cache elsewhere";
                fs::create_directories(target);
                fs::create_directories(home.cache.parent_path());
                fs::create_directory_symlink(target, home.cache);
                // Made at start.
                return target / "macos-temporary-items-screencaptureui";
              },
              [](const CleanupHome& home, std::function<void()>& undo) {
                const fs::path target = home.tmp.path() / "cache elsewhere";
                ASSERT_TRUE(test_support::eventually(
                    [&] { return fs::exists(target / "macos-temporary-items-screencaptureui"); }, 60s));
                undo = make_unwritable(target);
              }},
        Stays{"LinkedEntryOfTheProgram",
              [](const CleanupHome& home, std::function<void()>& undo) {
                const fs::path frames = home.tmp.path() / "frames elsewhere";
                fs::create_directories(frames);
                std::ofstream(frames / "frame-1.png") << "x";
                fs::create_directories(home.cache);
                fs::create_directory_symlink(frames, home.cache / "thumbnails-gif-player");
                undo = [] {};
                return home.cache / "thumbnails-gif-player";
              },
              nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo::e2e
