// The clean-up's pieces: the directories it picks, the script it writes and
// what that script does armed and unarmed, and the command's refusals.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "corvane/config/models.hpp"
#include "features/deps/downloader.hpp"
#include "features/ext/engine/state.hpp"
#include "features/mf/bare_handler.hpp"
#include "features/settings/cleanup.hpp"
#include "features/settings/commands.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"
#include "support/failure.hpp"

namespace quenlo::features::settings::cleanup {
namespace {

namespace fs = std::filesystem;
using Config = corvane::config::models::QuenloConfig;

// Tests the removal of the application's data, from quoting one path up to the command that starts
// it. resolve_paths turns the configuration and a Directories value into a list, plan_removal
// checks that list against the real file system, and CleanupScript writes a shell script that
// deletes the paths it is given. The script must be written and then armed with a marker file;
// without the marker it deletes nothing. The script tests run the real text through /bin/sh with
// the id of a process that has ended, so its wait for the parent is over at once. The command
// tests at the end change the process's environment and the current runtime.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellSingleQuote, WritesApostrophesAsClosedEscapedReopened) {
  // The apostrophe closes the quotes, stands escaped outside them and opens them again: /tmp/it's
  // becomes '/tmp/it' then \' then 's'.
  EXPECT_EQ(shell_single_quote("/tmp/it's").value(), R"('/tmp/it'\''s')");
  // Between single quotes the shell expands nothing, so the dollar sign, double quotes and
  // backticks go in unchanged.
  EXPECT_EQ(shell_single_quote("/a b/$x/\"q\"/`c`").value(), "'/a b/$x/\"q\"/`c`'");
  // Each of the two apostrophes becomes four characters; with the outer pair of quotes that makes
  // ten.
  EXPECT_EQ(shell_single_quote("''").value(), R"(''\'''\''')");
  // The byte 0xFF occurs in no valid UTF-8 text, so this path is refused rather than written to
  // the script in altered form.
  auto bad = shell_single_quote("/tmp/\xff");
  ASSERT_FALSE(bad);
  // rfind from position 0 is a test for a prefix; the part of the message that would hold the bad
  // byte is left unchecked.
  EXPECT_EQ(bad.error().message().rfind("settings-cleanup-path-to-str path=/tmp/", 0), 0u);
}

// Puts the usual Linux layout together from strings and touches no disk, so a home such as /home/u
// need not exist. The tests then overwrite single fields, with another path or with an error.
Directories linux_home(std::string home) {
  Directories d;
  d.home = home;
  d.user_data = home + "/.local/share";
  d.user_cache = home + "/.cache";
  d.user_config = home + "/.config";
  d.temp = "/tmp";
  d.app_local_data = home + "/.local/share/com.quenlo";
  d.app_cache = home + "/.cache/com.quenlo";
  d.app_config = home + "/.config/com.quenlo";
  return d;
}

TEST(ResolvePaths, KeepsTheApplicationsDirectoriesOnceAndNeverAProtectedOne) {
  struct Case {
    std::string name;
    std::string package;
    std::string logging;
    // Applied after linux_home has filled the directories; null leaves them as they are.
    std::function<void(Directories&)> change;
    std::vector<std::string> expected;
  };
  const std::string h = "/home/u";
  // Cache and configuration have four components, the local data has five because of the extra
  // "share", so it comes last.
  const std::vector<std::string> usual = {h + "/.cache/com.quenlo", h + "/.config/com.quenlo",
                                          h + "/.local/share/com.quenlo"};
  // A package name adds a directory under the user's data, unless it holds a slash, is blank or
  // names one already listed. The logging directory adds nothing in these rows: inside a listed
  // directory it goes with it, elsewhere it is left alone. The last three rows replace an
  // application directory by the home, the temporary directory or the root, and it drops out while
  // the others stay.
  const Case cases[] = {
      {"package equal to local data", "com.quenlo", "", nullptr, usual},
      {"own package directory", "quenlo-pkg", "", nullptr,
       {h + "/.cache/com.quenlo", h + "/.config/com.quenlo", h + "/.local/share/com.quenlo",
        h + "/.local/share/quenlo-pkg"}},
      {"package with a slash", "a/b", "", nullptr, usual},
      {"package of spaces", "   ", "", nullptr, usual},
      {"logging inside is covered", "", h + "/.cache/com.quenlo/logs", nullptr, usual},
      {"logging outside stays", "", h + "/logs", nullptr, usual},
      {"logging under a prefix lookalike", "", h + "/.cache/com.quenlo-old", nullptr, usual},
      {"an app directory equal to the home", "", "",
       [&](Directories& d) { d.app_cache = h + "/"; }, {h + "/.config/com.quenlo", h + "/.local/share/com.quenlo"}},
      {"an app directory equal to the temporary one", "", "",
       [](Directories& d) { d.app_config = "/tmp"; }, {h + "/.cache/com.quenlo", h + "/.local/share/com.quenlo"}},
      {"the root is dropped", "", "", [](Directories& d) { d.app_cache = "/"; },
       {h + "/.config/com.quenlo", h + "/.local/share/com.quenlo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.analytics.package_name = c.package;
    config.logging.directory = c.logging;
    Directories dirs = linux_home(h);
    if (c.change) c.change(dirs);
    auto paths = resolve_paths(config, dirs);
    ASSERT_TRUE(paths) << paths.error().render();
    // Fewest components first; equal depths keep the listed order.
    EXPECT_EQ(*paths, c.expected);
  }
}

TEST(ResolvePaths, FailuresNameTheirStep) {
  Config config;
  Directories unresolved = linux_home("/home/u");
  // A directory that could not be found holds its error in place of a path. One such field fails
  // the whole call, even though the other two directories are fine.
  unresolved.app_cache = fail("no home");
  auto failed = resolve_paths(config, unresolved);
  ASSERT_FALSE(failed);
  // The chain runs from the outermost step to the cause.
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"settings-cleanup-resolve-paths", "settings-cleanup-app-cache-dir", "no home"}));

  // Every application directory now equals a protected one: the user's data, the user's cache
  // written with a trailing slash, and the home. Nothing is left to delete, and that is an error,
  // not an empty list.
  Directories all_protected = linux_home("/home/u");
  all_protected.app_local_data = "/home/u/.local/share";
  all_protected.app_cache = "/home/u/.cache/";
  all_protected.app_config = "/home/u";
  auto none = resolve_paths(config, all_protected);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(),
            (std::vector<std::string>{"settings-cleanup-resolve-paths", "settings-cleanup-no-paths"}));
}

// The wait for the marker is 1200 polls of 0.1 seconds, about two minutes, and each path gets up
// to 240 tries 0.25 seconds apart, about one minute. When the tries run out the script goes on to
// the next path. The -h test stands beside -e because -e is false for a link whose target is
// missing. The text ends without a newline, and the comparison is exact.
constexpr std::string_view kGolden = R"(#!/bin/sh
set -u
MARKER='/run/user/1000/com.quenlo/quenlo-remove-all-data-Ab12Cd34Ef56Gh78.armed'
SELF='/run/user/1000/com.quenlo/quenlo-remove-all-data-Ab12Cd34Ef56Gh78.sh'
PARENT_PID=4242
MARKER_WAIT_TIMEOUT_TICKS=1200
MARKER_WAIT_POLL_SECONDS=0.1
PARENT_EXIT_POLL_SECONDS=0.1
DELETE_RETRY_TICKS=240
DELETE_RETRY_POLL_SECONDS=0.25
i=0
while [ ! -f "$MARKER" ] && [ "$i" -lt "$MARKER_WAIT_TIMEOUT_TICKS" ]; do
  i=$((i + 1))
  sleep "$MARKER_WAIT_POLL_SECONDS"
done
if [ ! -f "$MARKER" ]; then
  /bin/rm -f -- "$SELF"
  exit 0
fi
while kill -0 "$PARENT_PID" 2>/dev/null; do
  sleep "$PARENT_EXIT_POLL_SECONDS"
done
delete_path() {
  path="$1"
  attempt=0
  while [ "$attempt" -lt "$DELETE_RETRY_TICKS" ]; do
    if [ ! -e "$path" ] && [ ! -h "$path" ]; then
      return 0
    fi
    /bin/rm -rf -- "$path" 2>/dev/null || true
    if [ ! -e "$path" ] && [ ! -h "$path" ]; then
      return 0
    fi
    attempt=$((attempt + 1))
    sleep "$DELETE_RETRY_POLL_SECONDS"
  done
}
delete_path '/home/u/.cache/com.quenlo'
delete_path '/home/u/it'\''s data'
/bin/rm -f -- "$MARKER"
/bin/rm -f -- "$SELF"
exit 0)";

TEST(CleanupScriptText, MatchesTheGoldenTextAndParses) {
  // A fixed id and process id make the text repeatable, and the second path has an apostrophe so
  // that the quoting shows up in the script.
  const CleanupScript script("/run/user/1000/com.quenlo", "Ab12Cd34Ef56Gh78",
                             {"/home/u/.cache/com.quenlo", "/home/u/it's data"}, 4242);
  auto text = script.render();
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, kGolden);

  // The text has been compared by this point, so a machine without dash misses the syntax check
  // alone.
  if (!test_support::have_command("dash")) GTEST_SKIP() << "dash is not installed";
  test_support::TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the whole text is in the file
  // before dash reads it.
  std::ofstream(dir.path() / "s.sh", std::ios::binary) << *text;
  // With -n the shell parses the script and runs none of its commands; the paths in it are not the
  // test's own.
  EXPECT_TRUE(test_support::run_command("dash -n " + (dir.path() / "s.sh").string() + " 2>&1").ok());
}

// A process id that no longer exists: a child that ended and was reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  // _exit leaves the child without running exit handlers or flushing buffers copied from the test
  // process, which would print output twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // After waitpid the number belongs to no process, so the script's kill -0 fails and its loop for
  // the parent ends at the first check.
  return child;
}

// Gives each test a real directory to lose. The apostrophe in its name takes the quoting through a
// real shell, and the script and its marker lie beside it in tmp.
class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    victim = tmp.path() / "it's data";
    fs::create_directories(victim / "inner");
    std::ofstream(victim / "inner" / "file") << "x";
  }
  // Writes the script, with its marker wait cut to two polls for the test.
  CleanupScript write_script() {
    CleanupScript script(tmp.path(), "Ab12Cd34Ef56Gh78", {victim.string()}, static_cast<std::int32_t>(ended_pid()));
    auto written = script.write();
    EXPECT_TRUE(written) << written.error().render();
    std::string text = read_text(script.script_path());
    // The searched text is 30 characters long. With 2 ticks an unarmed script gives up after about
    // 0.2 seconds instead of two minutes. Should the script's wording change, find returns npos
    // and replace throws, so the test fails at once.
    text.replace(text.find("MARKER_WAIT_TIMEOUT_TICKS=1200"), 30, "MARKER_WAIT_TIMEOUT_TICKS=2");
    // The file made in its place has ordinary permissions, not 0700, which is why the tests pass
    // it to /bin/sh instead of starting it directly.
    fs::remove(script.script_path());
    std::ofstream(script.script_path(), std::ios::binary) << text;
    return script;
  }
  test_support::TempDir tmp;
  fs::path victim;
};

TEST_F(ScriptRun, WrittenWithMode0700NeverOverAnExistingFile) {
  // This script is not run, so any process id will do.
  CleanupScript script(tmp.path(), "Ab12Cd34Ef56Gh78", {victim.string()}, 1);
  ASSERT_TRUE(script.write());
  EXPECT_EQ(fs::status(script.script_path()).permissions(), fs::perms::owner_all);
  // The first file is still there, so the second write must fail rather than replace it.
  auto again = script.write();
  ASSERT_FALSE(again);
  // The same id stands twice: the outer entry names the step, the inner one adds the path.
  EXPECT_EQ(again.error().chain().at(0), "settings-cleanup-script-write");
  EXPECT_EQ(again.error().chain().at(1), "settings-cleanup-script-write path=" + script.script_path().string());

  ASSERT_TRUE(script.arm());
  // The script tests just that the marker exists as a regular file; it does not read this word.
  EXPECT_EQ(read_text(script.marker_path()), "armed");
}

TEST_F(ScriptRun, UnarmedItRemovesItselfAndDeletesNothing) {
  CleanupScript script = write_script();
  // The unarmed branch also ends with exit 0, so success here says nothing about deletion; the two
  // checks below do.
  ASSERT_TRUE(test_support::run_command("/bin/sh '" + script.script_path().string() + "' 2>&1").ok());
  EXPECT_FALSE(fs::exists(script.script_path()));
  EXPECT_TRUE(fs::exists(victim / "inner" / "file"));
}

TEST_F(ScriptRun, ArmedItDeletesOnceTheParentIsGoneThenRemovesMarkerAndItself) {
  CleanupScript script = write_script();
  ASSERT_TRUE(script.arm());
  ASSERT_TRUE(test_support::run_command("/bin/sh '" + script.script_path().string() + "' 2>&1").ok());
  EXPECT_FALSE(fs::exists(victim));
  // The directory around the deleted one was not in the list and has to stay.
  EXPECT_TRUE(fs::exists(tmp.path()));
  EXPECT_FALSE(fs::exists(script.script_path()));
  EXPECT_FALSE(fs::exists(script.marker_path()));
}

TEST_F(ScriptRun, ArmedItRemovesLinksWithoutFollowingThem) {
  const fs::path kept = tmp.path() / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "file") << "x";
  // For this link -e is false from the start. Without the -h test in delete_path the script would
  // take it as already gone and leave it behind.
  const fs::path dangling = tmp.path() / "dangling";
  const fs::path linked = tmp.path() / "linked";
  fs::create_symlink(tmp.path() / "nothing", dangling);
  fs::create_directory_symlink(kept, linked);
  // The marker is there before this script starts, so its wait ends at the first check and need
  // not be shortened as in write_script.
  CleanupScript script(tmp.path(), "Ab12Cd34Ef56Gh78", {dangling.string(), linked.string()},
                       static_cast<std::int32_t>(ended_pid()));
  ASSERT_TRUE(script.write());
  ASSERT_TRUE(script.arm());
  ASSERT_TRUE(test_support::run_command("/bin/sh '" + script.script_path().string() + "' 2>&1").ok());
  // is_symlink looks at the link itself; exists would follow it and be false for a dangling link
  // that was still there.
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::is_symlink(linked));
  // rm -rf on a link to a directory removes the link and leaves the contents of its target.
  EXPECT_TRUE(fs::exists(kept / "file"));
}

// What the armed script is given to delete, in a home of the test's own.
class PlanRemoval : public ::testing::Test {
 public:
  PlanRemoval() {
    dirs = linux_home(home.string());
    // The application's own directories are not made here: each test decides whether they are
    // real, linked or absent.
    for (const char* sub : {".local/share", ".cache", ".config/autostart"}) fs::create_directories(home / sub);
    config.dependencies.directory_path = "dependencies_executable";
    // This equals the last part of the local data directory, so the package adds no fourth path to
    // the list.
    config.analytics.package_name = "com.quenlo";
    config.analytics.signals_recovery_file_name = "error-signal-recovery.txt";
  }
  ~PlanRemoval() override {
    // The newest mount goes first, as it may lie inside an older one. This body runs before tmp is
    // destroyed, so by then the tree is free of mounts and writable again.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (const fs::path& dir : locked) ::chmod(dir.c_str(), 0700);
  }
  std::vector<std::string> listed() const { return resolve_paths(config, dirs).value(); }
  Result<std::vector<std::string>> plan(std::optional<std::string> entry = std::nullopt) const {
    return plan_removal(config, dirs, listed(), entry);
  }
  std::string data() const { return *dirs.app_local_data; }
  std::string cache() const { return *dirs.app_cache; }
  std::string config_dir() const { return *dirs.app_config; }

  bool mount_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    // Mounting needs privileges; without them this returns false and the test is skipped. The
    // place is recorded after success, so the destructor unmounts only what was mounted.
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounts.push_back(at);
    return true;
  }
  // Unwritable for this process: no write permission as a user, a read-only
  // bind mount as root.
  bool unwritable(const fs::path& dir) {
    // Permission bits do not stop root, so root needs the read-only mount below.
    if (::geteuid() != 0) {
      locked.push_back(dir);
      return ::chmod(dir.c_str(), 0500) == 0;
    }
    // Linux ignores the read-only flag on the call that makes a bind mount, so a second call has
    // to remount it read-only.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    // Recorded between the two calls, so that the mount is undone even when the remount fails.
    mounts.push_back(dir);
    return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

  test_support::TempDir tmp;
  // Built from tmp, so it must be declared after it.
  fs::path home = tmp.path() / "h";
  Directories dirs;
  Config config;
  std::vector<fs::path> mounts;
  std::vector<fs::path> locked;
};

TEST_F(PlanRemoval, RealDirectoriesGoWholeAndALinkedOneGivesOnlyItsOwnEntries) {
  fs::create_directories(fs::path(cache()) / "previews-media" / "a");
  const fs::path target = tmp.path() / "away";
  fs::create_directories(target / "databases_sqlite");
  std::ofstream(target / "keep.txt") << "mine";
  fs::create_directory_symlink(target, data());
  // The link leads nowhere, so there is nothing behind it to list, but the link itself still
  // belongs in the plan.
  fs::create_symlink(tmp.path() / "nothing", config_dir());
  const std::string entry = (home / ".config/autostart/com.quenlo.desktop").string();
  std::ofstream(entry) << "[Desktop Entry]\n";

  auto planned = plan(entry);
  ASSERT_TRUE(planned) << planned.error().render();
  // The plan names what lies behind a link by its resolved path, and the temporary directory may
  // itself be reached through a link.
  const std::string t = fs::canonical(target).string();
  // Behind the linked data directory only known names are listed, whether they exist or not:
  // quenlo.json is absent, and keep.txt is left out. The link itself comes after them, and the
  // autostart entry is last.
  EXPECT_EQ(*planned, (std::vector<std::string>{
                          cache(), config_dir(), t + "/databases_sqlite", t + "/quenlo.json",
                          t + "/unfinished-placements", t + "/dependencies_executable",
                          t + "/error-signal-recovery.txt", data(), entry}));
}

TEST_F(PlanRemoval, AnAutostartFolderOfTheEntrysNameIsNoneOfTheProgramsAndAMissingEntryIsListed) {
  const std::string entry = (home / ".config/autostart/com.quenlo.desktop").string();
  auto missing = plan(entry);
  ASSERT_TRUE(missing) << missing.error().render();
  EXPECT_EQ(missing->back(), entry) << "written meanwhile, it still goes";
  // A directory now stands where the entry's file would be, so the entry drops out of the plan.
  fs::create_directories(entry);
  auto folder = plan(entry);
  ASSERT_TRUE(folder) << folder.error().render();
  // None of the application's directories exists in this test, yet they stay in the plan.
  EXPECT_EQ(*folder, listed());
}

struct WouldStay {
  const char* name;
  // Makes what would stay; false when this machine cannot.
  std::function<bool(PlanRemoval&)> make;
  std::string id;
  // Takes the fixture because the temporary directory is not known when the table of cases is
  // built.
  std::function<std::string(const PlanRemoval&)> path;
};

// The fixture's members are public so that the functions in the table can reach them.
class PlanRemovalRefuses : public PlanRemoval, public ::testing::WithParamInterface<WouldStay> {};

TEST_P(PlanRemovalRefuses, WhenSomethingOfTheProgramsWouldStay) {
  const WouldStay& c = GetParam();
  if (!c.make(*this)) GTEST_SKIP() << "not possible for this user here";
  auto refused = plan();
  ASSERT_FALSE(refused);
  const auto chain = refused.error().chain();
  ASSERT_GE(chain.size(), 2u) << refused.error().render();
  EXPECT_EQ(chain.at(0), "settings-cleanup-check-paths");
  EXPECT_EQ(chain.at(1), c.id + " path=" + c.path(*this));
}

// Lies outside the test's home and is not created here; the cases make it and point links at it.
fs::path away(const PlanRemoval& t) { return t.tmp.path() / "away"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRemovalRefuses,
    ::testing::Values(
        WouldStay{"LinkedKnownEntry",
                  [](PlanRemoval& t) {
                    fs::create_directories(away(t));
                    fs::create_directories(t.data());
                    // Removing the data directory would take this link and leave the databases it
                    // points to, so the plan refuses.
                    fs::create_directory_symlink(away(t), fs::path(t.data()) / "databases_sqlite");
                    return true;
                  },
                  "settings-cleanup-linked-entry",
                  [](const PlanRemoval& t) { return t.data() + "/databases_sqlite"; }},
        WouldStay{"LinkedKnownEntryInALinkedDirectory",
                  [](PlanRemoval& t) {
                    fs::create_directories(away(t));
                    fs::create_directories(t.tmp.path() / "frames");
                    // Two links in a row: the cache leads to a directory whose known entry is a
                    // link again. The error names the second one by its resolved path.
                    fs::create_directory_symlink(t.tmp.path() / "frames", away(t) / "previews-media");
                    fs::create_directory_symlink(away(t), t.cache());
                    return true;
                  },
                  "settings-cleanup-linked-entry",
                  [](const PlanRemoval& t) { return (fs::canonical(away(t)) / "previews-media").string(); }},
        WouldStay{"UnwritableLinkTarget",
                  [](PlanRemoval& t) {
                    fs::create_directories(away(t) / "quenlo.json");
                    fs::create_directory_symlink(away(t), t.data());
                    // Removing an entry takes write permission on the directory that holds it, so
                    // the locked directory keeps quenlo.json in place.
                    return t.unwritable(away(t));
                  },
                  "settings-cleanup-cannot-remove",
                  [](const PlanRemoval& t) { return (fs::canonical(away(t)) / "quenlo.json").string(); }},
        // As root only a mount makes a directory unwritable, and a mount
        // inside is refused as such (below).
        WouldStay{"UnwritableDirectoryInside",
                  [](PlanRemoval& t) {
                    const fs::path inner = fs::path(t.cache()) / "previews-media";
                    fs::create_directories(inner);
                    std::ofstream(inner / "thumb.png") << "x";
                    return ::geteuid() != 0 && t.unwritable(inner);
                  },
                  "settings-cleanup-cannot-remove",
                  [](const PlanRemoval& t) { return t.cache() + "/previews-media/thumb.png"; }},
        WouldStay{"FileSystemMountedInside",
                  [](PlanRemoval& t) { return t.mount_tmpfs(fs::path(t.data()) / "user-disk"); },
                  "settings-cleanup-mount-point",
                  [](const PlanRemoval& t) { return t.data() + "/user-disk"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateRuntimeDir, MadePrivateAndRefusedWhenOthersCanEnter) {
  test_support::TempDir tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto dir = private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().render();
  EXPECT_EQ(*dir, tmp.path() / "com.quenlo");
  // Exactly 0700: the owner has every permission and nobody else has one.
  EXPECT_EQ(fs::status(*dir).permissions(), fs::perms::owner_all);
  // The directory exists by now, so the next call has to check it; one execute bit for the group
  // is enough to refuse it.
  fs::permissions(*dir, fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(test_support::failure_message(private_runtime_dir()),
            "settings-cleanup-runtime-dir-not-private path=" + (tmp.path() / "com.quenlo").string());
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The command against a private home: its refusals leave everything in place.
class RemoveAllDataRefusals : public ::testing::Test {
 protected:
  RemoveAllDataRefusals() : rt(1) {
    runtime::Runtime::set_current(&rt);
    for (const char* sub : {".local/share/com.quenlo", ".cache/com.quenlo", ".config/com.quenlo", "run"})
      fs::create_directories(home.path() / sub);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    ::setenv("TMPDIR", home.path().c_str(), 1);
    ::chmod((home.path() / "run").c_str(), 0700);
    // A known value in the store lets each test see whether a refusal left the passphrase as it
    // was.
    EXPECT_TRUE(secure->set("database-encryption-key", "the-passphrase"));
  }
  ~RemoveAllDataRefusals() override {
    // Runs before the members are destroyed, so the runtime stops while the application and the
    // downloader still exist.
    rt.shutdown();
    runtime::Runtime::set_current(nullptr);
  }

  // Blocks the test's thread until the command has finished on the runtime's thread. The id
  // becomes part of the script's and marker's names, so a test can put something in their way
  // beforehand.
  Result<bool> run(std::string id, std::shared_ptr<mf::Handler> handler = nullptr) {
    commands::RemoveAllData with{config, downloader, std::move(handler), secure, std::move(id)};
    return boost::asio::co_spawn(rt.io(), commands::remove_all_data_and_quit(app, std::move(with)),
                                 boost::asio::use_future)
        .get();
  }

  test_support::TempDir home;
  runtime::Runtime rt;
  test_support::TestApp app;
  std::shared_ptr<const Config> config = std::make_shared<Config>();
  // Shared with the downloader, so a test can make it look busy without downloading anything.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<deps::downloader::Downloader> downloader =
      std::make_shared<deps::downloader::Downloader>(app, nullptr, busy);
  std::shared_ptr<service::secure_storage::SecureStorage> secure =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
};

TEST_F(RemoveAllDataRefusals, ABusyDownloaderRefusesBeforeAnythingIsWritten) {
  busy->store(true);
  auto refused = run("Ab12Cd34Ef56Gh78");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render().rfind("settings-cleanup-dependencies-in-progress", 0), 0u);
  // Not even the private com.quenlo directory was made, so the refusal came before any script.
  EXPECT_TRUE(fs::is_empty(home.path() / "run"));
  EXPECT_EQ(secure->get("database-encryption-key").value(), "the-passphrase");
}

TEST_F(RemoveAllDataRefusals, AMarkerThatCannotBeWrittenPutsThePassphraseBack) {
  const fs::path runtime_dir = home.path() / "run" / "com.quenlo";
  fs::create_directories(runtime_dir);
  // Set to exactly 0700, since a directory open to others would be refused before the marker is
  // reached.
  fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
  // A directory with the marker's name lets the script be written but makes arming it fail.
  fs::create_directory(runtime_dir / "quenlo-remove-all-data-Ab12Cd34Ef56Gh78.armed");
  auto refused = run("Ab12Cd34Ef56Gh78");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().at(0), "settings-cleanup-script-arm");
  EXPECT_EQ(secure->get("database-encryption-key").value(), "the-passphrase");
  for (const char* sub : {".local/share/com.quenlo", ".cache/com.quenlo", ".config/com.quenlo"})
    EXPECT_TRUE(fs::exists(home.path() / sub)) << sub;
}

TEST_F(RemoveAllDataRefusals, AJobStillToFinishRefusesBeforeAnythingIsWritten) {
  auto handler = mf::test::bare_handler(app);
  mf::test::queue_file(*handler, "file_a", (home.path() / "a.mp4").string(), mf::MediaType::Video);
  // A pending job for the queued file is what makes clearing the media files fail.
  handler->engine()->jobs.insert("file_a", ext::engine::Job{ext::engine::Job::Pending{"file_a", "/in/a.mp4"}});
  auto refused = run("Ab12Cd34Ef56Gh78", handler);
  ASSERT_FALSE(refused);
  const auto chain = refused.error().chain();
  ASSERT_GE(chain.size(), 3u) << refused.error().render();
  EXPECT_EQ(chain.at(0), "settings-cleanup-clear-media-files");
  // The id stands twice, and the size check above ensures that a cause follows it.
  EXPECT_EQ(chain.at(1), "settings-cleanup-clear-media-files");
  EXPECT_TRUE(handler->get_file("file_a")) << "the queue is left as it was";
  EXPECT_TRUE(fs::is_empty(home.path() / "run"));
  EXPECT_EQ(secure->get("database-encryption-key").value(), "the-passphrase");
  for (const char* sub : {".local/share/com.quenlo", ".cache/com.quenlo", ".config/com.quenlo"})
    EXPECT_TRUE(fs::exists(home.path() / sub)) << sub;
}

}  // namespace
}  // namespace quenlo::features::settings::cleanup
