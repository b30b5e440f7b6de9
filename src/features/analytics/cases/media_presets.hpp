#pragma once
// The analytics report of a change of media presets: the processing-settings
// snapshot and, per media type, a bounded summary of the selected preset's
// presets (fixed option names, safe labels, names but never values of custom
// settings).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "features/mediapresets/fwd.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics::cases::media_presets {

// The text itself when it is at most 64 bytes of ASCII letters, digits, "-",
// "." or "_"; otherwise "custom".
std::string sanitize_value(std::string_view text);

// The summary of one media type's presets as read: {"type": "invalid"} for a
// value that is not an object, else one option summary per known option.
nlohmann::json summarise_presets(const nlohmann::json& presets);

// Registered once; the preset commands call it after every change.
class MediaPresetsAnalytics {
 public:
  MediaPresetsAnalytics(shell::App& app, std::shared_ptr<const mediapresets::storage::Storage> presets,
                        std::shared_ptr<const usersettings::storage::Storage> user_settings,
                        std::shared_ptr<const remote_config_manifest::storage::Storage> manifest);

  // Tracks one MediaPresetsUpdate, or only the error event of a snapshot that
  // cannot be collected. Never fails.
  runtime::Task<void> track_media_presets_update() const;
  // The selected preset's summary for one media type; a failed read is
  // tracked and gives {"type": "error"}.
  runtime::Task<nlohmann::json> presets_summary(mf::MediaType type) const;

 private:
  shell::App* app_;
  std::shared_ptr<const mediapresets::storage::Storage> presets_;
  std::shared_ptr<const usersettings::storage::Storage> user_settings_;
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
};

}  // namespace quenlo::features::analytics::cases::media_presets
