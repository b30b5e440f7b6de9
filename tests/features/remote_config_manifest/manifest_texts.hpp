#pragma once
// Manifest texts for the tests: a complete document whose sections a test
// replaces, drops or adds to.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::features::remote_config_manifest::test {

// A complete document as (key, raw value text) pairs, so that cases can
// change a section's text, drop it, or add keys, duplicates and JSON5 syntax.
using Sections = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline const Sections kBase = {
    {"analytics_client_filters", R"({"disallow_analytics_regex":"desktop\\.quenlo\\.x"})"},
    {"about", R"({"about_metadata":{"copyright":"(c) Quenlo","credits":null},"items":[)"
              R"({"type":"url","id":"docs","title":"Docs","url_title":"Read","url":"https://docs.test",)"
              R"("include_in_app_menu_help":true,"include_in_primary_menu":null,"include_in_about":false},)"
              R"({"type":"text","id":null,"title":"Thanks","text":"To all","include_in_about":null}]})"},
    {"js_platform", R"({"platform_tools_global_symbol":"__tools","console_bridge_global_symbol":"__console",)"
                    R"("sleep_bridge_global_symbol":"__sleep","platform_tools_code":"export default {};"})"},
    {"dependencies_sideloaded",
     R"({"linux-x64":{"executables":[{"name":"ffmpeg","description":"Media tool","download_url":"https://a.test/f.zip",)"
     R"("download_fallback_url":"https://b.test/f.zip","download_sha256":"ab12","archive_path":"bin/ffmpeg",)"
     R"("healthcheck":{"args":["-version"],"exit_code":0,"combined_output_regex":"ffmpeg version"}}]},)"
     R"("other-os":{"executables":[]}})"},
    {"media_types_mapping", R"({"mp4":"video","png":"image","gif":"gif","pdf":"pdf"})"},
    {"media_type_default_concurrent_jobs", R"({"video":1,"image":4,"gif":2,"pdf":3})"},
    {"quality_size_retry_order", R"(["high","medium"])"},
    {"quality_size_retry_skip_scenarios", R"([{"id":"webm","media_types":["video"],"input_extensions":["*"]}])"},
    {"result_size_explanation_banner_threshold_percent", "90.5"},
    {"presets_options", R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"x"}]}]}})"},
    {"predefined_presets", R"({"video":{"quality":"high"},"image":{},"gif":{},"pdf":null})"},
};

// The object of `base` with each of `changes` replacing a member's text,
// dropping it (nothing) or, for a new key, added at the end.
inline std::string object(Sections base, const Sections& changes) {
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(base.begin(), base.end(), [&](const auto& s) { return s.first == key; });
    if (it == base.end()) base.emplace_back(key, value);
    else it->second = value;
  }
  std::string text = "{";
  for (const auto& [key, value] : base) {
    if (!value) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + *value;
  }
  return text + "}";
}

inline std::string document(const Sections& changes = {}) { return object(kBase, changes); }

}  // namespace quenlo::features::remote_config_manifest::test
