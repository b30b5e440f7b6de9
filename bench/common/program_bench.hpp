#pragma once
// What the benchmarks that drive the real program through its socket share.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quenlo::bench {

// A number from the environment; `fallback` when unset or empty.
inline int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The call that adds every file of `folder`, to be sent as is: adding
// thousands of files takes longer than the tests' calls wait for an answer.
inline nlohmann::json add_folder_call(const std::filesystem::path& folder, const char* new_files_mode,
                                      std::int64_t id = 999999) {
  return {{"id", id},
          {"window", "main"},
          {"cmd", "feature_mf_handle_files"},
          {"args",
           {{"files", nlohmann::json::array({{{"absolutePath", folder.string()}}})},
            {"source", {{"type", "APP_MENU"}}},
            {"newFilesMode", new_files_mode}}}};
}

}  // namespace quenlo::bench
