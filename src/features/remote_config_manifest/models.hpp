#pragma once
// The remote configuration manifest: the signed document that tunes the
// program without a new build. It arrives as JSON5 text, is stored as compact
// JSON in declaration order, and is decoded anew by every reader.
//
// Both readings skip keys outside the model, refuse a key given twice in one
// record (in a map the later entry wins), refuse a missing required key or a
// value of the wrong shape, and accept null only for optional keys and for the
// generic JSON values. They differ in their numbers: the fetched text's
// numbers are floats that integer fields truncate and clamp (NaN is 0); the
// stored JSON holds exact integers, accepted only in range.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "corvane/js/instance.hpp"
#include "error/error.hpp"
#include "features/analytics/storage/filters.hpp"
#include "features/mf/types/media.hpp"

namespace quenlo::features::remote_config_manifest {

// This build's platform: the one entry of "dependencies_sideloaded" it reads.
inline constexpr std::string_view kPlatformKey = "linux-x64";

// ---------------------------------------------------------------- numbers

// An integer field: strict in the stored JSON; in the fetched text any number,
// truncated toward zero and clamped to the type's range.
Result<std::uint64_t> read_count(const codec::Input& in);
void write_count(codec::Writer& w, const std::uint64_t& v);
Result<std::int32_t> read_exit_code(const codec::Input& in);
void write_exit_code(codec::Writer& w, const std::int32_t& v);
// A JSON value held as it came. The fetched text's numbers are all floats:
// whole ones in the 64-bit range are taken as the integers they were written as.
Result<nlohmann::json> read_generic(const codec::Input& in);
void write_generic(codec::Writer& w, const nlohmann::json& v);

// ---------------------------------------------------------------- about

struct AboutMetadata {
  std::optional<std::string> copyright;
  std::optional<std::string> credits;
  bool operator==(const AboutMetadata&) const = default;
};
template <class = void>
auto describe(codec::of<AboutMetadata>) {
  using M = AboutMetadata;
  return codec::record("AboutMetadata", codec::field("copyright", &M::copyright),
                       codec::field("credits", &M::credits));
}

namespace about_item {
// A link: a menu entry when a menu flag is true, and a link in the about view.
struct Url {
  std::optional<std::string> id;
  std::string title;
  std::string url_title;
  std::string url;
  std::optional<bool> include_in_app_menu_help;
  std::optional<bool> include_in_primary_menu;
  std::optional<bool> include_in_about;
  bool operator==(const Url&) const = default;
};
template <class = void>
auto describe(codec::of<Url>) {
  return codec::record("Url", codec::field("id", &Url::id), codec::field("title", &Url::title),
                       codec::field("url_title", &Url::url_title), codec::field("url", &Url::url),
                       codec::field("include_in_app_menu_help", &Url::include_in_app_menu_help),
                       codec::field("include_in_primary_menu", &Url::include_in_primary_menu),
                       codec::field("include_in_about", &Url::include_in_about));
}

// A block of text for the about view.
struct Text {
  std::optional<std::string> id;
  std::string title;
  std::string text;
  std::optional<bool> include_in_about;
  bool operator==(const Text&) const = default;
};
template <class = void>
auto describe(codec::of<Text>) {
  return codec::record("Text", codec::field("id", &Text::id), codec::field("title", &Text::title),
                       codec::field("text", &Text::text), codec::field("include_in_about", &Text::include_in_about));
}
}  // namespace about_item

// Tagged by "type" ("url" or "text"), which may stand anywhere in the item
// and is written first.
using AboutRemoteItem = std::variant<about_item::Url, about_item::Text>;
}  // namespace quenlo::features::remote_config_manifest

namespace quenlo::features::remote_config_manifest::about_item {
template <class = void>
auto describe(codec::of<AboutRemoteItem>) {
  return codec::tagged("type", "AboutRemoteItem", codec::variant<Url>("url"), codec::variant<Text>("text"));
}
}  // namespace quenlo::features::remote_config_manifest::about_item

namespace quenlo::features::remote_config_manifest {

struct AboutRemoteConfig {
  AboutMetadata about_metadata;
  std::vector<AboutRemoteItem> items;
  bool operator==(const AboutRemoteConfig&) const = default;
};
template <class = void>
auto describe(codec::of<AboutRemoteConfig>) {
  using A = AboutRemoteConfig;
  return codec::record("AboutRemoteConfig", codec::field("about_metadata", &A::about_metadata),
                       codec::field("items", &A::items));
}

// ---------------------------------------------------------------- dependencies and platform tools

struct ExecutableDependencyHealthcheck {
  std::vector<std::string> args;
  std::int32_t exit_code = 0;
  // Searched in standard output and standard error joined by a line feed.
  std::optional<std::string> combined_output_regex;
  bool operator==(const ExecutableDependencyHealthcheck&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutableDependencyHealthcheck>) {
  using H = ExecutableDependencyHealthcheck;
  return codec::record("ExecutableDependencyHealthcheck", codec::field("args", &H::args),
                       codec::field("exit_code", &H::exit_code).with(read_exit_code, write_exit_code),
                       codec::field("combined_output_regex", &H::combined_output_regex));
}

// One downloadable executable. The three "macos_legacy_" keys are written
// only when present.
struct ExecutableDependency {
  std::string name;
  std::string description;
  std::string download_url;
  std::string download_fallback_url;
  std::string download_sha256;
  std::optional<std::string> macos_legacy_download_url;
  std::optional<std::string> macos_legacy_download_fallback_url;
  std::optional<std::string> macos_legacy_download_sha256;
  std::string archive_path;
  ExecutableDependencyHealthcheck healthcheck;
  bool operator==(const ExecutableDependency&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutableDependency>) {
  using D = ExecutableDependency;
  return codec::record("ExecutableDependency", codec::field("name", &D::name),
                       codec::field("description", &D::description), codec::field("download_url", &D::download_url),
                       codec::field("download_fallback_url", &D::download_fallback_url),
                       codec::field("download_sha256", &D::download_sha256),
                       codec::field("macos_legacy_download_url", &D::macos_legacy_download_url).omitted_when_empty(),
                       codec::field("macos_legacy_download_fallback_url", &D::macos_legacy_download_fallback_url).omitted_when_empty(),
                       codec::field("macos_legacy_download_sha256", &D::macos_legacy_download_sha256).omitted_when_empty(),
                       codec::field("archive_path", &D::archive_path), codec::field("healthcheck", &D::healthcheck));
}

struct ExecutableDependenciesConfig {
  std::vector<ExecutableDependency> executables;
  bool operator==(const ExecutableDependenciesConfig&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutableDependenciesConfig>) {
  return codec::record("ExecutableDependenciesConfig",
                       codec::field("executables", &ExecutableDependenciesConfig::executables));
}

// The scripting bridge's platform tools module and its global names: the
// engine's own record.
using PlatformToolsConfig = corvane::js::PlatformToolsConfig;

// ---------------------------------------------------------------- the other sections

struct ClientFiltersConfig {
  // Absent from the document: the default pattern; null: no filter.
  std::optional<std::string> disallow_analytics_regex = std::string(analytics::kDefaultDisallowAnalyticsRegex);
  bool operator==(const ClientFiltersConfig&) const = default;
};
template <class = void>
auto describe(codec::of<ClientFiltersConfig>) {
  return codec::record("ClientFiltersConfig",
                       codec::defaulted("disallow_analytics_regex", &ClientFiltersConfig::disallow_analytics_regex,
                                        std::optional<std::string>(analytics::kDefaultDisallowAnalyticsRegex)));
}

struct MediaTypeDefaultConcurrentJobsConfig {
  std::uint64_t video = 0;
  std::uint64_t image = 0;
  std::uint64_t gif = 0;
  std::uint64_t pdf = 0;
  bool operator==(const MediaTypeDefaultConcurrentJobsConfig&) const = default;
};
template <class = void>
auto describe(codec::of<MediaTypeDefaultConcurrentJobsConfig>) {
  using C = MediaTypeDefaultConcurrentJobsConfig;
  return codec::record("MediaTypeDefaultConcurrentJobsConfig",
                       codec::field("video", &C::video).with(read_count, write_count),
                       codec::field("image", &C::image).with(read_count, write_count),
                       codec::field("gif", &C::gif).with(read_count, write_count),
                       codec::field("pdf", &C::pdf).with(read_count, write_count));
}

// The predefined presets object of each media type, held as it came.
struct PredefinedPresetsConfig {
  nlohmann::json video;
  nlohmann::json image;
  nlohmann::json gif;
  nlohmann::json pdf;
  bool operator==(const PredefinedPresetsConfig&) const = default;
};
template <class = void>
auto describe(codec::of<PredefinedPresetsConfig>) {
  using C = PredefinedPresetsConfig;
  return codec::record("PredefinedPresetsConfig", codec::field("video", &C::video).with(read_generic, write_generic),
                       codec::field("image", &C::image).with(read_generic, write_generic),
                       codec::field("gif", &C::gif).with(read_generic, write_generic),
                       codec::field("pdf", &C::pdf).with(read_generic, write_generic));
}

// ---------------------------------------------------------------- the document

struct RemoteConfigManifest {
  ClientFiltersConfig analytics_client_filters;
  AboutRemoteConfig about;
  PlatformToolsConfig js_platform;
  std::map<std::string, ExecutableDependenciesConfig> dependencies_sideloaded;  // by platform key
  std::map<std::string, mf::MediaType> media_types_mapping;  // lower-case extension without the dot
  MediaTypeDefaultConcurrentJobsConfig media_type_default_concurrent_jobs;
  std::vector<std::string> quality_size_retry_order;
  nlohmann::json quality_size_retry_skip_scenarios;
  std::optional<double> result_size_explanation_banner_threshold_percent;
  nlohmann::json presets_options;
  PredefinedPresetsConfig predefined_presets;
  bool operator==(const RemoteConfigManifest&) const = default;
};
template <class = void>
auto describe(codec::of<RemoteConfigManifest>) {
  using M = RemoteConfigManifest;
  return codec::record(
      "RemoteConfigManifest", codec::field("analytics_client_filters", &M::analytics_client_filters),
      codec::field("about", &M::about), codec::field("js_platform", &M::js_platform),
      codec::field("dependencies_sideloaded", &M::dependencies_sideloaded),
      codec::field("media_types_mapping", &M::media_types_mapping),
      codec::field("media_type_default_concurrent_jobs", &M::media_type_default_concurrent_jobs),
      codec::field("quality_size_retry_order", &M::quality_size_retry_order),
      codec::field("quality_size_retry_skip_scenarios", &M::quality_size_retry_skip_scenarios)
          .with(read_generic, write_generic),
      codec::field("result_size_explanation_banner_threshold_percent",
                   &M::result_size_explanation_banner_threshold_percent),
      codec::field("presets_options", &M::presets_options).with(read_generic, write_generic),
      codec::field("predefined_presets", &M::predefined_presets));
}

// Reads the fetched text.
Result<RemoteConfigManifest> read_manifest_json5(std::string_view text);
// The stored form: compact JSON in declaration order; a non-finite threshold
// is written as null.
std::string write_manifest_json(const RemoteConfigManifest& manifest);
// Reads the stored form.
Result<RemoteConfigManifest> read_manifest_json(std::string_view text);

}  // namespace quenlo::features::remote_config_manifest
