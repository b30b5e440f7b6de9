// Start-up of the real binary against a private Secret Service: the databases
// and directories that the initialisation creates, and what it leaves alone
// when the keyring cannot be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <csignal>

#include "platform/keyring_session.hpp"
#include "e2e/private_home.hpp"
#include "support/files.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::ChildProcess;
using test_support::IpcClient;

struct Home : PrivateHome {
  fs::path screenshots = cache / "macos-temporary-items-screencaptureui";
};

void stop(ChildProcess& process) {
  ASSERT_TRUE(process.signal(SIGINT));
  EXPECT_EQ(process.wait(), 0) << process.stderr_text();
}

TEST(InitE2e, FreshHomeGetsBothDatabasesAndTheScreenshotsDirectoryAndASecondStartReusesThem) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Home home;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    auto process = home.start();
    ASSERT_TRUE(process) << process.error().render();
    ASSERT_TRUE(eventually(
        [&] {
          return fs::exists(home.stores_database) && fs::exists(home.extensions_database) &&
                 fs::exists(home.screenshots);
        },
        test_support::default_timeout))
        << process->stderr_text();
    auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
    ASSERT_TRUE(client) << client.error().render();
    stop(*process);
  }
  // The second start opened the same databases with the stored passphrase:
  // nothing was set aside.
  for (const auto& name : names_in(home.databases)) EXPECT_EQ(name.find(".broken-"), std::string::npos) << name;
  // Encrypted: the plain SQLite header is not there.
  std::ifstream db(home.stores_database, std::ios::binary);
  std::string header(16, '\0');
  db.read(header.data(), 16);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
}

TEST(InitE2e, WithoutASecretServiceItKeepsRunningAndCreatesNoDatabaseFile) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Home home;
  auto process = home.start();
  ASSERT_TRUE(process) << process.error().render();
  // The screenshots directory comes after the passphrase and key-value steps.
  ASSERT_TRUE(eventually([&] { return fs::exists(home.screenshots); }, test_support::default_timeout))
      << process->stderr_text();
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer);
  // The extensions step is the last: once it has failed, no step is left
  // that could create a file.
  ASSERT_TRUE(process->wait_for_stderr("ERROR init-app-failed-database-init: ")) << process->stderr_text();
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(fs::exists(home.databases));
  EXPECT_EQ(names_in(home.databases), std::vector<std::string>{});
  stop(*process);
}

TEST(InitE2e, WithoutASecretServiceItStillSaysWhereItListens) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::none);
  Home home;
  auto process = home.start();
  ASSERT_TRUE(process) << process.error().render();
  const fs::path socket = home.socket;
  // One whole line on standard error, naming the socket.
  ASSERT_TRUE(process->wait_for_stderr("ipc-socket-ready path=" + socket.string() + "\n")) << process->stderr_text();
  // Why it cannot work is said there too, as one error line.
  EXPECT_TRUE(process->wait_for_stderr("ERROR init-app-failed-kv-database-init: ")) << process->stderr_text();
  auto client = IpcClient::connect(socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  stop(*process);
}

}  // namespace
}  // namespace quenlo::e2e
