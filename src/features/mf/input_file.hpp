#pragma once
// The record that describes one file or folder handed to the queue: the
// arguments of the handle-files command, and what every other source builds.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "features/mf/file_params/file_params.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- InputFile

// One file or folder handed to the queue, by the web UI or by code.
struct InputFile {
  std::string absolutePath;
  bool hasSourceSettingsOverride = false;
  std::optional<CurrentFileParams> sourceParams;
  std::optional<CurrentFileParams> params;
  std::optional<nlohmann::json> presetsGlobal;
  std::optional<nlohmann::json> presetsOverride;
  bool operator==(const InputFile&) const = default;
};
template <class = void>
auto describe(codec::of<InputFile>) {
  return codec::record("InputFile", codec::field("absolutePath", &InputFile::absolutePath),
                       codec::defaulted("hasSourceSettingsOverride", &InputFile::hasSourceSettingsOverride),
                       codec::optional("sourceParams", &InputFile::sourceParams),
                       codec::optional("params", &InputFile::params),
                       codec::optional("presetsGlobal", &InputFile::presetsGlobal),
                       codec::optional("presetsOverride", &InputFile::presetsOverride));
}

// One record per path, in order: the path alone, no preset override, no
// per-file parameters.
inline std::vector<InputFile> input_files_from_paths(const std::vector<std::string>& paths) {
  std::vector<InputFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) {
    InputFile file;
    file.absolutePath = path;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace quenlo::features::mf
