// Removing all data through the real program in a private home and keyring:
// the program ends, then its directories go and the passphrase is gone, while
// the home, the XDG roots and the temporary directory stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"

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

}  // namespace
}  // namespace quenlo::e2e
