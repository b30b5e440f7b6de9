/*
 * Turns the user's selected media presets into one analytics event that carries labels and names
 * rather than free text. The tracking method first collects the processing settings, then reads
 * and summarises the presets of one media type after another, and sends everything together. Each
 * option of a preset passes through the same helper, which copes with objects, strings and other
 * JSON values. Failed reads become error events of their own: a failed settings read ends the
 * report, while a failed preset read only marks its media type.
 */
#include "features/analytics/cases/media_presets.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "features/analytics/events/events.hpp"
#include "features/analytics/tracker.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::analytics::cases::media_presets {
namespace {

constexpr std::size_t kMaxLabelBytes = 64;

// Only these names are looked up in the presets, so an option missing from this list does not
// reach the report.
constexpr std::array<std::string_view, 15> kOptions{
    "type",   "quality", "resolution", "outputFormat", "framerate",    "audio",        "codec",      "trim",
    "gifPalette", "transparency", "colorProfile", "imagesFormat", "imagesResize", "metadata", "compatibility"};

// Custom-value member names and how the summary spells them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCustomValueNames{{{"target_file_size", "target_file_size"},
                                                                                          {"width", "width"},
                                                                                          {"height", "height"},
                                                                                          {"fileExtension", "file_extension"},
                                                                                          {"fps", "fps"},
                                                                                          {"codec", "codec"},
                                                                                          {"start", "start"},
                                                                                          {"end", "end"},
                                                                                          {"version", "version"}}};

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Gives "type", "is_custom" and "has_custom_values" for whatever JSON it gets; "custom_value_keys"
// is added for objects alone. For {"type": "custom", "width": 1280, "fileExtension": "png",
// "note": "x"} the keys are "file_extension" and "width": "note" is not in the table, and no
// member's value but that of "type" is copied.
nlohmann::json option_summary(const nlohmann::json& value) {
  nlohmann::json summary = nlohmann::json::object();
  if (value.is_object()) {
    const auto type = value.find("type");
    const bool text = type != value.end() && type->is_string();
    summary["type"] = text ? sanitize_value(type->get_ref<const std::string&>()) : std::string("unknown");
    // Compares the raw type, not the sanitised one, because sanitize_value also answers "custom"
    // for a text it refuses. A type "my preset" has a space, so it is reported as "custom" with
    // is_custom false.
    summary["is_custom"] = text && type->get_ref<const std::string&>() == "custom";
    std::vector<std::string> keys;
    for (const auto& [name, member] : value.items()) {
      const auto known = std::find_if(kCustomValueNames.begin(), kCustomValueNames.end(),
                                      [&](const auto& pair) { return pair.first == name; });
      // Unknown names are dropped here, "type" among them, so an object with nothing but a type
      // has no custom values.
      if (known != kCustomValueNames.end()) keys.emplace_back(known->second);
    }
    std::sort(keys.begin(), keys.end());
    summary["has_custom_values"] = !keys.empty();
    summary["custom_value_keys"] = keys;
  } else if (value.is_string()) {
    summary["type"] = sanitize_value(value.get_ref<const std::string&>());
    summary["is_custom"] = false;
    summary["has_custom_values"] = false;
  } else {
    // Numbers, booleans, arrays and null end up here.
    summary["type"] = "non_object";
    summary["is_custom"] = false;
    summary["has_custom_values"] = false;
  }
  return summary;
}

}  // namespace

std::string sanitize_value(std::string_view text) {
  // The length is tested first, so a long text is refused without a scan. An empty text passes
  // both tests and comes back empty.
  if (text.size() > kMaxLabelBytes || !std::all_of(text.begin(), text.end(), label_char)) return "custom";
  return std::string(text);
}

nlohmann::json summarise_presets(const nlohmann::json& presets) {
  if (!presets.is_object()) return {{"type", "invalid"}};
  nlohmann::json result = nlohmann::json::object();
  for (std::string_view option : kOptions) {
    const auto found = presets.find(option);
    // An absent option is left out rather than reported as null, so an empty result means that the
    // object held none of the known options.
    if (found == presets.end()) continue;
    result[std::string(option)] = option_summary(*found);
  }
  return result;
}

// The app is kept as a plain pointer and has to outlive this object; the three stores are shared
// and stay alive with it.
MediaPresetsAnalytics::MediaPresetsAnalytics(shell::App& app,
                                             std::shared_ptr<const mediapresets::storage::Storage> presets,
                                             std::shared_ptr<const usersettings::storage::Storage> user_settings,
                                             std::shared_ptr<const remote_config_manifest::storage::Storage> manifest)
    : app_(&app),
      presets_(std::move(presets)),
      user_settings_(std::move(user_settings)),
      manifest_(std::move(manifest)) {}

runtime::Task<nlohmann::json> MediaPresetsAnalytics::presets_summary(mf::MediaType type) const {
  auto presets = co_await presets_->get_selected_media_presets(type);
  if (!presets) {
    // The error is tracked here and replaced by a marker value, so the caller can go on with the
    // other media types.
    tracker::track(*app_, events::Event::non_fatal_error("analytics-media-presets-get-presets", presets.error()));
    co_return nlohmann::json{{"type", "error"}};
  }
  co_return summarise_presets(*presets);
}

runtime::Task<void> MediaPresetsAnalytics::track_media_presets_update() const {
  auto settings = co_await events::MediaProcessingSettings::collect(*user_settings_, *presets_, *manifest_,
                                                                    presets_->default_pattern());
  // Without the settings there is no update to send: the error event goes out alone and no preset
  // is read for a summary.
  if (!settings) {
    tracker::track(*app_, events::Event::non_fatal_error("analytics-media-presets-get-processing-settings",
                                                         settings.error()));
    co_return;
  }
  events::MediaPresetsUpdate update;
  update.processing_settings = std::move(*settings);
  update.media_presets_summary = nlohmann::json::object();
  for (mf::MediaType type : mediapresets::storage::kMediaTypes) {
    // Awaited one type at a time, and each result is stored under the name of its type, a marker
    // for a failed read included.
    nlohmann::json summary = co_await presets_summary(type);
    update.media_presets_summary[std::string(mf::media_type_name(type))] = std::move(summary);
  }
  tracker::track(*app_, events::Event(std::move(update)));
}

}  // namespace quenlo::features::analytics::cases::media_presets
