#pragma once
// The environment of the real program in a home of its own under `root`: its
// own XDG directories and IPC socket, nothing of the caller's that would point
// it elsewhere, and no test configuration.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quenlo::test_support {

inline std::map<std::string, std::optional<std::string>> private_env(const std::filesystem::path& root) {
  return {{"HOME", root.string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", std::nullopt},
          {"QUENLO_IPC_DIR", (root / "ipc").string()},
          {"QUENLO_TEST_CONFIG", std::nullopt},
          // No display: the program without windows, whatever the caller has.
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

}  // namespace quenlo::test_support
