// The Nautilus scripts: written where Nautilus reads them, executable, and
// running the program with their request and the selection as the file
// manager hands it over, which the launch sorting reads back as that request.
#include "features/fscontextmenu/nautilus_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "features/fscontextmenu/fscontextmenu.hpp"
#include "features/runevents/launch_arguments.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::fscontextmenu {
namespace {

namespace fs = std::filesystem;

TEST(NautilusScripts, EachScriptRunsTheProgramWithItsRequestAndTheSelection) {
  test_support::TempDir dir;
  // Stands for the program: one argument a line.
  const fs::path program = dir.path() / "recorder";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path scripts = dir.path() / "data" / "nautilus" / "scripts";
  auto written = install_nautilus_scripts(scripts, program.string());
  ASSERT_TRUE(written) << written.error().render();
  ASSERT_EQ(written->size(), 3u);
  // Again: the same files, replaced.
  ASSERT_TRUE(install_nautilus_scripts(scripts, program.string()));

  const std::string expected[] = {std::string(kCompress), std::string(kCompressHere), std::string(kOpenFiles)};
  for (std::size_t i = 0; i < written->size(); ++i) {
    const fs::path& script = (*written)[i];
    SCOPED_TRACE(script);
    EXPECT_EQ(script.parent_path(), scripts);
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Nautilus runs it in the folder shown, the selection relative to it.
    const auto ran = test_support::run_command("cd '" + dir.path().string() + "' && '" + script.string() +
                                               "' 'a b.mp4' --headless /d/c.png");
    ASSERT_TRUE(ran.ok()) << ran.output;
    std::vector<std::string> argv;
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    const auto sorted = runevents::sort_launch_arguments(argv, "/home/me", "quenlo");
    ASSERT_TRUE(sorted.fs_context_menu) << ran.output;
    EXPECT_EQ(sorted.fs_context_menu->user_data, expected[i]);
    EXPECT_EQ(sorted.fs_context_menu->paths,
              (std::vector<std::string>{"/home/me/a b.mp4", "/home/me/--headless", "/d/c.png"}));
  }
}

TEST(NautilusScripts, TheDirectoryIsTheUsersDataHome) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_data = data ? data : "";
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/me", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(nautilus_scripts_directory().value(), fs::path("/data/nautilus/scripts"));
  // A relative one does not count.
  ::setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(nautilus_scripts_directory().value(), fs::path("/home/me/.local/share/nautilus/scripts"));
  data ? ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace quenlo::features::fscontextmenu
