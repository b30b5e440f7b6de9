// The autostart entry: where it goes, what it says, and which entries count
// as switched on.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/case_name.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// Checks how a desktop autostart entry is quoted, written, removed and judged. One table feeds
// quote_exec_argument by itself; the fixture points XDG_CONFIG_HOME at a temporary directory and
// lets an Autostart object work on files there. The switch cases write the entry by hand instead
// of calling enable(), so is_enabled() also meets texts that enable() does not produce.
struct QuoteCase {
  const char* name;
  std::string arg;
  std::string exec;
};

class ExecQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecQuoting, FollowsTheDesktopEntryRules) { EXPECT_EQ(quote_exec_argument(GetParam().arg), GetParam().exec); }

// Two layers of escaping meet here. Quoting puts a backslash before a dollar sign, a double quote,
// a backtick or a backslash, and the entry's string rules then double each backslash: a dollar
// sign gets two in front of it, and a single backslash becomes four. A percent sign is doubled
// without quotes, because alone it would start a field code. An empty argument needs its quotes to
// remain an argument.
INSTANTIATE_TEST_SUITE_P(
    Autostart, ExecQuoting,
    ::testing::Values(QuoteCase{"plain", "/usr/bin/quenlo", "/usr/bin/quenlo"},
                      QuoteCase{"option", "--autostart", "--autostart"},
                      QuoteCase{"space", "/opt/My App/quenlo", R"("/opt/My App/quenlo")"},
                      QuoteCase{"escaped_in_quotes", R"(/a$b"c`d\e)", R"("/a\\$b\\"c\\`d\\\\e")"},
                      QuoteCase{"percent", "/100%/quenlo", "/100%%/quenlo"},
                      QuoteCase{"newline", "/a\nb", R"("/a\nb")"}, QuoteCase{"empty", "", R"("")"}),
    test_support::CaseName());

class AutostartEntry : public ::testing::Test {
 protected:
  // The member autostart_ is built before SetUp runs, so its path has to come from the variable at
  // the time of each call, not from the constructor.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  fs::path entry() const { return tmp_.path() / "autostart" / "com.quenlo.desktop"; }
  // The answer; none when it failed.
  std::optional<bool> enabled() const {
    auto answer = autostart_.is_enabled();
    return answer ? std::optional<bool>(*answer) : std::nullopt;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test_support::TempDir tmp_;
  // The file name of the entry, then the arguments that follow the program on its Exec line.
  Autostart autostart_{"com.quenlo.desktop", {"--autostart"}};
};

TEST_F(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_EQ(enabled(), std::optional<bool>(false));
  ASSERT_TRUE(autostart_.enable());
  // The entry starts the running program, which is the test binary here.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(read(entry()), "[Desktop Entry]\nType=Application\nName=Quenlo\nExec=" + quote_exec_argument(exe) +
                               " --autostart\n");
  struct stat st {};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(enabled(), std::optional<bool>(true));
  // Again: replaced, nothing left beside it.
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart_.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(enabled(), std::optional<bool>(false));
  // Disabling twice succeeds, since a missing entry is already the state asked for.
  EXPECT_TRUE(autostart_.disable());
}

TEST_F(AutostartEntry, TheHomeConfigFolderWhenTheVariableIsUnset) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(autostart_.entry_path().value(), fs::path(home) / ".config" / "autostart" / "com.quenlo.desktop");
}

struct SwitchCase {
  const char* name;
  std::string text;
  bool enabled;
};

// Uses WithParamInterface because AutostartEntry already derives from Test; TestWithParam would
// bring in a second Test base.
class AutostartSwitch : public AutostartEntry, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AutostartSwitch, HiddenOrSwitchedOffEntriesDoNotCount) {
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << GetParam().text;
  EXPECT_EQ(enabled(), std::optional<bool>(GetParam().enabled));
}

// An entry is off when its [Desktop Entry] group has Hidden=true or
// X-GNOME-Autostart-enabled=false; spaces around the equals sign make no difference. In
// other_group the Hidden line belongs to an action's group, so the entry still counts as on.
INSTANTIATE_TEST_SUITE_P(
    Autostart, AutostartSwitch,
    ::testing::Values(SwitchCase{"plain", "[Desktop Entry]\nType=Application\nExec=q\n", true},
                      SwitchCase{"hidden", "[Desktop Entry]\nHidden=true\n", false},
                      SwitchCase{"hidden_spaced", "[Desktop Entry]\nHidden = true\n", false},
                      SwitchCase{"hidden_false", "[Desktop Entry]\nHidden=false\n", true},
                      SwitchCase{"gnome_off", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
                      SwitchCase{"gnome_on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
                      SwitchCase{"other_group", "[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n", true}),
    test_support::CaseName());

// The folder cannot be made where a file has its name, so enable() fails. The other two calls take
// the same obstacle as "no entry": is_enabled() answers false rather than giving an error, and
// disable() has nothing to remove.
TEST_F(AutostartEntry, AFileWhereTheFolderBelongsFailsWithItsPath) {
  std::ofstream(tmp_.path() / "autostart") << "not a folder";
  auto written = autostart_.enable();
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find((tmp_.path() / "autostart").string()), std::string::npos)
      << written.error().message();
  // No entry can be there.
  EXPECT_EQ(enabled(), std::optional<bool>(false));
  EXPECT_TRUE(autostart_.disable());
}

}  // namespace
}  // namespace quenlo::platform
