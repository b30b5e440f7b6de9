#pragma once
// The typed view of the manifest's "presets_options": per media type a list
// of sections, each listing the options the user can pick. Members the view
// does not know are skipped; the web UI still receives them through the
// command.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediapresets::storage_options {

struct ManifestPresetOption {
  std::string id;
  std::string type;
  bool operator==(const ManifestPresetOption&) const = default;
};
template <class = void>
auto describe(codec::of<ManifestPresetOption>) {
  return codec::record("ManifestPresetOption", codec::field("id", &ManifestPresetOption::id),
                       codec::field("type", &ManifestPresetOption::type));
}

struct ManifestPresetSection {
  std::string id;
  std::vector<ManifestPresetOption> options;
  bool operator==(const ManifestPresetSection&) const = default;
};
template <class = void>
auto describe(codec::of<ManifestPresetSection>) {
  return codec::record("ManifestPresetSection", codec::field("id", &ManifestPresetSection::id),
                       codec::field("options", &ManifestPresetSection::options));
}

struct ManifestMediaPresetsOptions {
  std::vector<ManifestPresetSection> sections;
  bool operator==(const ManifestMediaPresetsOptions&) const = default;
};
template <class = void>
auto describe(codec::of<ManifestMediaPresetsOptions>) {
  return codec::record("ManifestMediaPresetsOptions",
                       codec::field("sections", &ManifestMediaPresetsOptions::sections));
}

struct ManifestPresetsOptions {
  ManifestMediaPresetsOptions video;
  ManifestMediaPresetsOptions image;
  ManifestMediaPresetsOptions gif;
  ManifestMediaPresetsOptions pdf;
  bool operator==(const ManifestPresetsOptions&) const = default;
};
template <class = void>
auto describe(codec::of<ManifestPresetsOptions>) {
  using O = ManifestPresetsOptions;
  return codec::record("ManifestPresetsOptions", codec::field("video", &O::video), codec::field("image", &O::image),
                       codec::field("gif", &O::gif), codec::field("pdf", &O::pdf));
}

// Reads the view from the stored "presets_options" value.
inline Result<ManifestPresetsOptions> read_presets_options(const nlohmann::json& value) {
  return codec::read_value<ManifestPresetsOptions>(value);
}

// What the presets options command reads through: the manifest store.
class Storage {
 public:
  explicit Storage(remote_config_manifest::storage::Storage manifest);
  // The stored "presets_options" as compact JSON text with sorted keys; every
  // failure is "media-presets-options-storage-get-presets-options" over its cause.
  runtime::Task<Result<std::string>> get_presets_options() const;

 private:
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
};

}  // namespace quenlo::features::mediapresets::storage_options
