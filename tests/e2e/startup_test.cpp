// The start-up routine of the real binary: fatal configuration errors, closed
// standard streams, peers that hang up, the flags it refuses, and the one line
// that tells when the start is over.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "e2e/no_session_bus.hpp"
#include "e2e/private_home.hpp"
#include "support/files.hpp"
#include "support/ipc_client.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::IpcClient;

TEST(StartupE2e, BrokenConfigurationEndsWith101BeforeAnyWindow) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();  // the broken document comes in as the test replacement
  PrivateHome home;
  const fs::path doc = home.tmp.path() / "broken.toml";
  // The table header lacks its closing bracket, so the text is not valid TOML. The temporary
  // stream is destroyed at the end of the statement, which flushes and closes the file before the
  // program starts.
  std::ofstream(doc) << "[app_windows\n";
  auto process = home.start({{"QUENLO_TEST_CONFIG", doc.string()}});
  ASSERT_TRUE(process) << process.error().render();
  // No signal is sent first: the program has to end by itself.
  EXPECT_EQ(process->wait(), 101);
  const std::string err = process->stderr_text();
  // A reverse search from position 0 can match only at the very start, so this demands that stderr
  // begins with the outer error; the cause after it may stand anywhere.
  EXPECT_EQ(err.rfind("failed-reading-app-config", 0), 0u) << err;
  EXPECT_NE(err.find("config-read-invalid-app-config"), std::string::npos) << err;
  // It never got as far as serving the windows' socket.
  EXPECT_FALSE(fs::exists(home.socket));
}

// A store's table name that the key-value database refuses stops the setup
// hook at that store's step.
class RefusedTableName : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// Each parameter pairs a key of the configuration document with the context its failure must
// report. Only that key's value is changed in a copy of the document, so the failure can be traced
// to one store.
TEST_P(RefusedTableName, StopsTheSetupWithTheStoresContext) {
  const auto& [key, context] = GetParam();
  PrivateHome home;
  std::ifstream in(QUENLO_CONFIG_DOCUMENT);
  std::string document(std::istreambuf_iterator<char>(in), {});
  const std::string line = key + " = '";
  // The search depends on the exact spacing and the single quote. Without the check below, npos
  // plus the line's length would wrap round to a small offset and the prefix would land in the
  // wrong place.
  const auto at = document.find(line);
  ASSERT_NE(at, std::string::npos) << key;
  // A value 'abc' becomes 'Refused-abc'.
  document.insert(at + line.size(), "Refused-");
  const fs::path doc = home.tmp.path() / "config.toml";
  std::ofstream(doc) << document;
  auto process = home.start({{"QUENLO_TEST_CONFIG", doc.string()}});
  ASSERT_TRUE(process) << process.error().render();
  EXPECT_NE(process->wait(), 0);
  EXPECT_NE(process->stderr_text().find("Failed to setup app: error encountered during setup hook: " + context),
            std::string::npos)
      << process->stderr_text();
}

// The case name is the context up to its first dash, here "remote" and "l10n". A further store
// needs a different first word, since the names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Stores, RefusedTableName,
                         ::testing::Values(std::pair<std::string, std::string>{"remote_config_manifest_table_name",
                                                                               "remote-config-manifest-store-init"},
                                           std::pair<std::string, std::string>{"l10n_table_name", "l10n-store-init"}),
                         [](const auto& info) { return info.param.second.substr(0, info.param.second.find('-')); });

// A new descriptor takes the lowest free number, so with 0 to 2 closed a file or socket the
// program opens could land there and receive stray output.
TEST(StartupE2e, StartsWithClosedStandardStreams) {
  PrivateHome home;
  // The shell closes the three streams, then becomes the program.
  test_support::ProcessOptions options = home.options();
  options.exe = "/bin/sh";
  // With -c, the argument after the script becomes $0, here the program's path. Because exec keeps
  // the process id, the signal and the wait below reach the program and not a shell.
  options.args = {"-c", "exec \"$0\" --headless 0<&- 1>&- 2>&-", QUENLO_EXE};
  options.stderr_file = fs::path();
  auto process = ChildProcess::start(options);
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  // An unknown command still needs a full request and answer, without relying on any feature's
  // state.
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->error(), "Command feature_nope not found");
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0);
}

// Writing to a socket whose peer has closed raises SIGPIPE, which kills a process by default.
TEST(StartupE2e, PeerHangingUpDoesNotKillIt) {
  PrivateHome home;
  auto process = home.start();
  ASSERT_TRUE(process) << process.error().render();
  const fs::path socket = home.socket;
  // This client goes away at once; it is here to wait until the socket is served, because the
  // plain connects below do not retry.
  ASSERT_TRUE(IpcClient::connect(socket, test_support::default_timeout, &*process));

  // Many clients send a call and vanish before the answer is written.
  for (int i = 0; i < 50; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string line = "{\"id\":1,\"window\":\"main\",\"cmd\":\"feature_nope\"}\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  auto client = IpcClient::connect(socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_TRUE(process->running());
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0);
}

// The three spellings are an unknown value, no value and an empty one.
TEST(StartupE2e, APasswordStoreItDoesNotKnowEndsWith2BeforeAnythingStarts) {
  for (const std::string flag : {"--password-store=kwallet", "--password-store", "--password-store="}) {
    SCOPED_TRACE(flag);
    PrivateHome home;
    home.args.push_back(flag);
    auto process = home.start();
    ASSERT_TRUE(process) << process.error().render();
    EXPECT_EQ(process->wait(), 2);
    // Comparing the whole text also proves that nothing else was logged before the refusal.
    EXPECT_EQ(process->stderr_text(), "quenlo: " + flag +
                                          " names no password store: use --password-store=secret-service (the "
                                          "default) or --password-store=basic\n");
    EXPECT_FALSE(fs::exists(home.socket));
  }
}

TEST(StartupE2e, WithoutASessionBusTheStartFailsInOneLineNamingItsFirstErrorAndTheWayOut) {
  NoSessionBus no_bus;
  PrivateHome home;
  auto process = home.start();
  ASSERT_TRUE(process) << process.error().render();
  const std::string failed = "quenlo-start-failed init-app-failed-database-encryption-key-init\n";
  ASSERT_TRUE(process->wait_for_stderr(failed)) << process->stderr_text();
  // The last step of the initialisation has failed by then: nothing is left to say.
  ASSERT_TRUE(process->wait_for_stderr("ERROR init-app-failed-database-init: ")) << process->stderr_text();
  // A failed start leaves the process running, so it still takes a quit request and ends with 0.
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0);
  const std::string err = process->stderr_text();
  // Several steps log errors, yet the summary line must appear once, with the first.
  EXPECT_EQ(test_support::count_of(err, "quenlo-start-failed"), 1u) << err;
  EXPECT_EQ(err.find("quenlo-ready"), std::string::npos) << err;
  const auto at = err.find("ERROR init-app-failed-database-encryption-key-init: ");
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts out the one log line without its line feed, so the ending checked below is the line's
  // own.
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find("message=no secret service is available"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; start Quenlo inside a desktop session with a keyring, or with --password-store=basic "
                             "to keep the passphrase in a file only you can read"))
      << line;
}

}  // namespace
}  // namespace quenlo::e2e
