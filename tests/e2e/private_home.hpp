#pragma once
// A home of its own for one run of the real binary: XDG directories and the
// IPC socket in a temporary directory, nothing of the caller's environment
// that would point the program elsewhere.
#include <filesystem>

#include "support/ipc_client.hpp"

namespace quenlo::e2e {

struct PrivateHome {
  test_support::TempDir tmp;
  std::filesystem::path data = tmp.path() / "data" / "com.quenlo";
  std::filesystem::path databases = data / "databases_sqlite";
  std::filesystem::path stores_database = databases / "23dcb508-d4fd-4c3d-81c6-342b416c8c0e.db";
  std::filesystem::path socket = tmp.path() / "ipc" / "ipc.sock";

  // The program in this home: its own directories, no test configuration.
  test_support::ProcessOptions options() const {
    return {.exe = QUENLO_EXE,
            .args = {"--headless"},
            .env = {{"XDG_DATA_HOME", (tmp.path() / "data").string()},
                    {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"QUENLO_IPC_DIR", (tmp.path() / "ipc").string()},
                    {"QUENLO_TEST_CONFIG", std::nullopt}},
            .stderr_file = tmp.path() / "stderr.txt"};
  }

  Result<test_support::ChildProcess> start() const { return test_support::ChildProcess::start(options()); }
};

}  // namespace quenlo::e2e
