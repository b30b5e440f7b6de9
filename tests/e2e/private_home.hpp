#pragma once
// A home of its own for runs of the real binary: XDG directories and the IPC
// socket in a temporary directory, nothing of the caller's environment that
// would point the program elsewhere; the program started there, with a client
// on its socket; and its encrypted databases read back with the sqlcipher
// tool and the passphrase from the session's keyring.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/libsecret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/private_env.hpp"

namespace quenlo::e2e {

using test_support::eventually;
using Env = std::map<std::string, std::optional<std::string>>;

struct PrivateHome {
  test_support::TempDir tmp;
  std::filesystem::path data = tmp.path() / "data" / "com.quenlo";
  std::filesystem::path cache = tmp.path() / "cache" / "com.quenlo";
  std::filesystem::path databases = data / "databases_sqlite";
  std::filesystem::path stores_database = databases / "23dcb508-d4fd-4c3d-81c6-342b416c8c0e.db";
  std::filesystem::path extensions_database = databases / "8b8a9712-92a0-4f1b-9b85-97fb309850ab.db";
  std::filesystem::path socket = tmp.path() / "ipc" / "ipc.sock";
  // The arguments of every start, and its working directory (empty: the test's).
  std::vector<std::string> args{"--headless"};
  std::filesystem::path cwd;

  // The program in this home: its own directories, no test configuration;
  // `extra` adds variables or replaces these (nullopt unsets one).
  test_support::ProcessOptions options(const Env& extra = {}) const {
    Env env = test_support::private_env(tmp.path());
    for (const auto& [name, value] : extra) env[name] = value;
    return {.exe = QUENLO_EXE, .args = args, .env = std::move(env), .stderr_file = tmp.path() / "stderr.txt", .cwd = cwd};
  }

  Result<test_support::ChildProcess> start(const Env& extra = {}) const {
    return test_support::ChildProcess::start(options(extra));
  }

  // The databases' passphrase from the session's keyring; empty when there is none.
  static std::string passphrase() {
    quenlo::service::secure_storage::SecureStorage secrets(platform::make_libsecret_store());
    auto stored = secrets.get(quenlo::service::sql::encryption_key::kStoreKey);
    return stored && *stored ? **stored : std::string();
  }

  // What the sqlcipher tool prints for `select` (one statement) on `database`.
  std::string query(const std::filesystem::path& database, const std::string& select) const {
    const std::string key = passphrase();
    EXPECT_FALSE(key.empty()) << "no passphrase in the keyring";
    if (key.empty()) return {};
    std::string key_text = "'";
    for (char c : key) key_text += c == '\'' ? std::string("''") : std::string(1, c);
    const std::filesystem::path script = tmp.path() / "script.sql";
    std::ofstream(script) << ".timeout 10000\nPRAGMA key = " << key_text << "';\n" << select << "\n";
    std::string out =
        test_support::run_command("sqlcipher -batch '" + database.string() + "' < '" + script.string() + "' 2>&1")
            .output;
    // The key pragma answers "ok".
    if (out.starts_with("ok\n")) out.erase(0, 3);
    return out;
  }

  // Asks `select` until it prints `expected` (a starting sqlcipher is not
  // cheap: five looks a second); the last output.
  std::string query_until(const std::filesystem::path& database, const std::string& select,
                          const std::string& expected) const {
    std::string out;
    eventually([&] { return (out = query(database, select)) == expected; }, test_support::default_timeout,
               std::chrono::milliseconds(200));
    return out;
  }
};

// The program started, and a client on the socket it serves. A step that
// fails fails the calling test; `client` is empty then.
struct Running {
  std::optional<test_support::ChildProcess> process;
  std::optional<test_support::IpcClient> client;

  Running() = default;
  Running(Result<test_support::ChildProcess> started, const std::filesystem::path& socket) {
    launch(std::move(started), socket);
  }
  explicit Running(const PrivateHome& home, const Env& extra = {}) : Running(home.start(extra), home.socket) {}
  // The client watches the process where it lies.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void launch(Result<test_support::ChildProcess> started, const std::filesystem::path& socket) {
    EXPECT_TRUE(started) << started.error().render();
    if (!started) return;
    process.emplace(std::move(*started));
    auto connected = test_support::IpcClient::connect(socket, test_support::default_timeout, &*process);
    EXPECT_TRUE(connected) << connected.error().render() << process->stderr_text();
    if (connected) client.emplace(std::move(*connected));
  }

  // One call; a call that gets no answer fails the test and answers nothing.
  test_support::Answer call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                            std::chrono::milliseconds timeout = test_support::default_timeout) {
    auto answer = client->call(cmd, args, "main", timeout);
    EXPECT_TRUE(answer) << answer.error().render() << process->stderr_text();
    return answer ? *answer : test_support::Answer{};
  }

  std::string stderr_text() const { return process ? process->stderr_text() : std::string(); }

  // Past the start, whatever its end: no dependency check runs any more.
  bool past_start() const {
    return eventually(
        [&] {
          const std::string text = stderr_text();
          return text.find("\nquenlo-ready\n") != std::string::npos ||
                 text.find("\nquenlo-start-failed ") != std::string::npos;
        },
        test_support::default_timeout);
  }

  // Interrupts it as a user's Ctrl-C would; it must end with status 0.
  void stop() {
    ASSERT_TRUE(process->signal(SIGINT));
    EXPECT_EQ(process->wait(), 0) << process->stderr_text();
  }
};

}  // namespace quenlo::e2e
