#pragma once
// A deep link read into one action. Only the URL is read here; what the
// action does with it, and the checks of its paths, come later.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "features/mf/api/request.hpp"
#include "features/mf/input_file.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::deeplinks {

// The parts of a URL that a link is told apart by: the scheme lower-cased,
// host and path segments as written (not decoded), the decoded query pairs.
struct DeeplinkUrl {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> query;
};

// Fails for a text that is no absolute URL.
Result<DeeplinkUrl> read_url(std::string_view text);

enum class SettingsPage { General, Compression, JobsHistory, MainWindow, Popover, Extensions, Automation, SoftwareUpdate, About, Fallback };
SettingsPage settings_page_named(std::string_view value);
// The page the settings window opens at ("general" for Fallback).
std::string_view settings_page_path(SettingsPage page);

struct QueryValues {
  struct Absent {};
  struct Single {
    std::string value;
  };
  struct List {
    std::vector<std::string> values;
  };
  std::variant<Absent, Single, List> value;
  bool absent() const { return std::holds_alternative<Absent>(value); }
  // The value for file `i`, if any.
  std::optional<std::string> for_file(std::size_t i) const;
};

std::optional<std::string> query_first_value(const DeeplinkUrl& url, std::string_view key);
std::vector<std::string> query_indexed_values(const DeeplinkUrl& url, std::string_view key);
std::vector<std::string> query_file_paths(const DeeplinkUrl& url);
QueryValues query_value_or_list(const DeeplinkUrl& url, std::string_view key);

// The per-file entry that `presets` carries, as JSON (object or array).
struct DeeplinkFileEntry {
  std::optional<mf::api::ProcessFilesRequestOutputDirectory> outputDirectory;
  std::optional<mf::api::ProcessFilesRequestOutputFileName> outputFileName;
  std::optional<mf::api::ProcessFilesRequestInputFileBehaviour> inputFileBehaviour;
  std::optional<nlohmann::json> presets;
};
template <class = void>
auto describe(codec::of<DeeplinkFileEntry>) {
  using E = DeeplinkFileEntry;
  return codec::record("DeeplinkFileEntry", codec::optional("outputDirectory", &E::outputDirectory),
                       codec::optional("outputFileName", &E::outputFileName),
                       codec::optional("inputFileBehaviour", &E::inputFileBehaviour),
                       codec::optional("presets", &E::presets));
}

namespace action {
struct Unsupported {};
struct OpenSettings {
  SettingsPage page;
};
struct ShowDebugTraces {
  std::optional<std::string> job_id;
};
struct AddFiles {
  std::vector<std::string> paths;
};
struct CompressFiles {
  std::vector<mf::InputFile> files;
  std::optional<std::string> preset_id;
};
struct ImportExtension {
  std::string url;
};
}  // namespace action

using DeeplinkAction = std::variant<action::Unsupported, action::OpenSettings, action::ShowDebugTraces,
                                    action::AddFiles, action::CompressFiles, action::ImportExtension>;

// The action of the link, or an error whose message names what is wrong.
// An unknown page is reported to `app` ("deeplinks-fallback") and opens the
// general page.
Result<DeeplinkAction> parse_deeplink(const DeeplinkUrl& url, shell::App& app);

}  // namespace quenlo::features::deeplinks
