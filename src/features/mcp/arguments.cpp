/*
 * Turns the loosely shaped arguments of a tool call into typed request items. convert_arguments
 * drives the path: wrap_tool_arguments puts a lone item or a path list under `files`,
 * normalize_tool_arguments renames aliases, folds choices and spreads top-level defaults over the
 * items, the codec reads the result, and to_request_item resolves each item's modes. The JSON
 * steps return no errors; those come from the reader or from to_request_item. Names must be
 * canonical before defaults are merged, since merging compares keys by name.
 */
#include "features/mcp/arguments.hpp"

#include <array>
#include <utility>

#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

constexpr char kTool[] = "quenlo_process_files";

// Canonical item keys and their aliases, in priority order.
struct Alias {
  std::string_view canonical;
  // Unused places are empty and end the search in rename_alias_key, so an empty entry between two
  // names would hide the later ones. A key with more than six aliases needs a larger array.
  std::array<std::string_view, 6> aliases;
};
constexpr std::array<Alias, 7> kAliases = {{
    {"inputFileAbsolutePath", {"input_path", "inputPath", "path", "absolutePath", "filePath", "file"}},
    {"outputDirectory", {"output_directory", "outputDir", "directory"}},
    {"outputDirectoryAbsolutePath", {"output_directory_absolute_path", "outputDirectoryPath", "outputPath"}},
    {"outputFileName", {"output_file_name", "outputName", "name"}},
    {"outputFileNamePattern", {"output_file_name_pattern", "outputFilenamePattern", "fileNamePattern"}},
    {"outputFileNameCustom", {"output_file_name_custom", "outputFilenameCustom", "customFileName"}},
    {"inputFileBehaviour", {"input_file_behaviour", "inputFileBehavior", "inputBehaviour"}},
}};

// What top-level keys may give every item.
constexpr std::array<std::string_view, 8> kSharedKeys = {
    "quality",           "outputDirectoryMode",   "outputDirectoryAbsolutePath", "outputFileNameMode",
    "outputFileNamePattern", "outputFileNameCustom", "inputFileBehaviour",          "presets"};

// Top-level keys that become shared defaults and leave the top level.
constexpr std::array<std::string_view, 41> kRemovedTopLevelKeys = {
    "quality", "outputDirectory", "output_directory", "outputDir", "directory", "outputDirectoryMode",
    "outputDirectoryAbsolutePath", "output_directory_absolute_path", "outputDirectoryPath", "outputPath",
    "outputFileName", "output_file_name", "outputName", "name", "outputFileNameMode", "outputFileNamePattern",
    "output_file_name_pattern", "outputFilenamePattern", "fileNamePattern", "outputFileNameCustom",
    "output_file_name_custom", "outputFilenameCustom", "customFileName", "inputFileBehaviour",
    "input_file_behaviour", "inputFileBehavior", "inputBehaviour", "presets", "resolution", "outputFormat",
    "framerate", "audio", "codec", "trim", "gifPalette", "transparency", "colorProfile", "imagesFormat",
    "imagesResize", "metadata", "compatibility"};

// The preset keys other than quality, which may stand at an item's top level.
constexpr std::array<std::string_view, 13> kTopLevelPresetKeys = {
    "resolution", "outputFormat", "framerate", "audio", "codec", "trim", "gifPalette", "transparency",
    "colorProfile", "imagesFormat", "imagesResize", "metadata", "compatibility"};

// Moves the value out and erases its key. Nothing is returned only when the key is absent; a JSON
// null comes back as a value.
std::optional<json> take(json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  json value = std::move(*it);
  object.erase(it);
  return value;
}

// The pointer leads into `object` and must not be used after that entry is changed or erased. Null
// means that the key is absent or holds something other than a text.
const std::string* text_at(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void rename_alias_key(json& item, const Alias& alias) {
  // A canonical key that is present wins whatever it holds, even null, and the aliases then stay
  // in the item. Otherwise the first alias found is moved: {"path": "/a", "file": "/b"} gives
  // inputFileAbsolutePath "/a" and leaves `file` in place.
  if (item.contains(alias.canonical)) return;
  for (const auto name : alias.aliases) {
    if (name.empty()) break;
    if (auto value = take(item, name)) {
      item[std::string(alias.canonical)] = std::move(*value);
      return;
    }
  }
}

// Presets are objects tagged by `type`, and a bare text is short for one: "mp4" becomes {"type":
// "mp4"}. Other values pass through unchanged.
json wrap_preset_value(json value) {
  if (value.is_string()) return json{{"type", std::move(value)}};
  return value;
}

// How a tagged choice of the automation API's request becomes the item's own
// fields: a member of the choice copied (when a text), or a mode set.
struct ChoiceRule {
  std::string_view type;
  std::string_view member;  // empty: `target` is set to `mode`
  std::string_view target;
  std::string_view mode;
};

// The choice under `key` folded into the item and removed: a text goes to
// `text_target`, an object by its `type` (exact case), anything else stays
// (and the reader ignores it).
template <std::size_t N>
void fold_choice(json& item, std::string_view key, std::string_view text_target,
                 const std::array<ChoiceRule, N>& rules) {
  const auto it = item.find(key);
  if (it == item.end() || !(it->is_string() || it->is_object())) return;
  // From here on the key is gone, even when the object has no known type or lacks the text its
  // rule needs; then nothing is set. {"type": "CustomDirectory", "absolutePath": "/out"} sets
  // outputDirectoryAbsolutePath to "/out", replacing a value already there.
  json choice = *take(item, key);
  if (choice.is_string()) {
    item[std::string(text_target)] = std::move(choice);
    return;
  }
  const std::string* type = text_at(choice, "type");
  if (!type) return;
  for (const ChoiceRule& rule : rules) {
    if (*type != rule.type) continue;
    if (rule.member.empty()) {
      item[std::string(rule.target)] = rule.mode;
    } else if (const std::string* value = text_at(choice, rule.member)) {
      item[std::string(rule.target)] = *value;
    }
    return;
  }
}

constexpr std::array<ChoiceRule, 3> kOutputDirectoryRules = {{
    {"CustomDirectory", "absolutePath", "outputDirectoryAbsolutePath", ""},
    {"InputFileDirectory", "", "outputDirectoryMode", "inputFileDirectory"},
    {"SavedPresets", "", "outputDirectoryMode", "savedPresets"},
}};
constexpr std::array<ChoiceRule, 3> kOutputFileNameRules = {{
    {"BuildFromPattern", "pattern", "outputFileNamePattern", ""},
    {"CustomName", "name", "outputFileNameCustom", ""},
    {"SavedPresets", "", "outputFileNameMode", "savedPresets"},
}};

// A bare text is taken as the input path, so "/a.pdf" becomes {"inputFileAbsolutePath": "/a.pdf"}.
// Values that are neither text nor object are left for the reader to judge.
json normalize_file_item(json element) {
  if (element.is_string()) return json{{"inputFileAbsolutePath", std::move(element)}};
  if (element.is_object()) return normalize_item_object(std::move(element));
  return element;
}

json apply_shared_defaults(json item, const json& defaults) {
  if (defaults.empty() || !item.is_object()) return item;
  // Defaults fill absent keys only, and whole keys at a time: an item with its own `presets` gets
  // none of the entries of the shared `presets`.
  for (const auto& [key, value] : defaults.items())
    if (!item.contains(key)) item[key] = value;
  return item;
}

std::string invalid_arguments(std::string_view reason) {
  return std::string("Invalid arguments for ") + kTool + ": " + std::string(reason) +
         ". Use an object with a `files` array of file objects, for example {\"files\": [{\"inputFileAbsolutePath\": "
         "\"/absolute/path.pdf\", \"quality\": \"medium\"}]}.";
}

}  // namespace

// Holds `quality` and the same keys as kTopLevelPresetKeys. A new preset key belongs in that list
// too, or it is not folded into `presets`, and in kRemovedTopLevelKeys, or it stays beside
// `files`.
const std::vector<std::string_view> kPresetKeys = {
    "quality", "resolution", "outputFormat", "framerate", "audio", "trim", "codec", "gifPalette", "transparency",
    "colorProfile", "imagesFormat", "imagesResize", "metadata", "compatibility"};

// Missing or null arguments become an empty object. Anything that is not an object, or already has
// `files`, is returned as it is.
json wrap_tool_arguments(std::optional<json> arguments) {
  json object = arguments && !arguments->is_null() ? std::move(*arguments) : json::object();
  if (!object.is_object() || object.contains("files")) return object;
  // The whole object becomes the single item, so its other keys, such as quality, stay with it.
  // Only the canonical name counts here, because aliases have not been renamed yet.
  if (text_at(object, "inputFileAbsolutePath")) return json{{"files", json::array({std::move(object)})}};
  for (const std::string_view key : {"inputFileAbsolutePaths", "paths", "inputPaths"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_array()) return json{{"files", *it}};
    // The first of the three keys that is present decides; when it holds no array, the later ones
    // are not tried.
    break;
  }
  return object;
}

json normalize_tool_arguments(json arguments) {
  if (!arguments.is_object()) return arguments;
  std::optional<json> files = take(arguments, "files");
  if (!files) return arguments;
  // A copy of the remaining top level is normalised as if it were an item, so that defaults have
  // the same names and shapes as item fields. With "outputDir": "/out" and "resolution": "720p" it
  // yields outputDirectoryAbsolutePath "/out" and presets {"resolution": {"type": "720p"}}; the
  // loop below then drops what may not be shared.
  json defaults = normalize_item_object(arguments);
  for (auto it = defaults.begin(); it != defaults.end();) {
    bool shared = false;
    for (const auto key : kSharedKeys) shared = shared || it.key() == key;
    it = shared ? std::next(it) : defaults.erase(it);
  }
  // The defaults now live in their own object, so their source keys, aliases included, are
  // removed. Top-level keys not listed stay beside `files`.
  for (const auto key : kRemovedTopLevelKeys) arguments.erase(std::string(key));
  json items = json::array();
  if (files->is_array()) {
    // Each item is normalised before the defaults are applied. In the other order an item's
    // "outputDir" would not be recognised as its own directory, and the shared one would be filled
    // in.
    for (json& element : *files) items.push_back(apply_shared_defaults(normalize_file_item(std::move(element)), defaults));
  } else {
    // A `files` value that is no array counts as a list of one.
    items.push_back(apply_shared_defaults(normalize_file_item(std::move(*files)), defaults));
  }
  arguments["files"] = std::move(items);
  return arguments;
}

json normalize_item_object(json item) {
  // Aliases go first because the steps below look up canonical names only: "directory" has to
  // become outputDirectory before its choice can be folded.
  for (const Alias& alias : kAliases) rename_alias_key(item, alias);
  fold_choice(item, "outputDirectory", "outputDirectoryAbsolutePath", kOutputDirectoryRules);
  fold_choice(item, "outputFileName", "outputFileNameCustom", kOutputFileNameRules);
  // An object such as {"type": "Keep"} is reduced to its type text. The text is copied before the
  // assignment, since it lives inside the value being replaced.
  if (const auto it = item.find("inputFileBehaviour"); it != item.end() && it->is_object())
    if (const std::string* type = text_at(*it, "type")) *it = std::string(*type);
  // A quality object is a preset; one inside `presets` wins over it.
  if (const auto it = item.find("quality"); it != item.end() && it->is_object()) {
    json quality = *take(item, "quality");
    json presets = take(item, "presets").value_or(json::object());
    if (!presets.is_object()) presets = json::object();
    if (!presets.contains("quality")) presets["quality"] = std::move(quality);
    item["presets"] = std::move(presets);
  }
  // The other preset keys at the top level win over `presets` entries.
  json presets = take(item, "presets").value_or(json::object());
  if (!presets.is_object()) presets = json::object();
  // Each key found is moved into `presets`, replacing an entry of the same name: {"codec": "h265",
  // "presets": {"codec": "h264"}} ends with presets {"codec": {"type": "h265"}}. A quality given
  // as text is not in this list and stays at the top level for to_request_item.
  for (const auto key : kTopLevelPresetKeys)
    if (auto value = take(item, key)) presets[std::string(key)] = wrap_preset_value(std::move(*value));
  // Empty presets are left out instead of stored, so that apply_shared_defaults sees the key as
  // absent and can fill in the shared ones.
  if (!presets.empty()) item["presets"] = std::move(presets);
  return item;
}

// Makes spellings of a mode comparable: " Saved-Presets ", "saved_presets" and "savedPresets" all
// give "savedpresets". Only ASCII letters are lowered; other bytes are kept as they are.
std::string normalize_mode_token(std::string_view text) {
  std::string out;
  for (const char c : utils::trim_unicode_whitespace(text)) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::expected<mf::api::ProcessFilesRequestItem, std::string> to_request_item(const ProcessFilesToolRequestItem& item) {
  mf::api::ProcessFilesRequestItem out;
  out.inputFileAbsolutePath = item.inputFileAbsolutePath;
  // An explicit path wins, and the mode is then not even checked. Without a path the mode decides,
  // and without either the saved presets apply.
  if (item.outputDirectoryAbsolutePath) {
    out.outputDirectory = mf::api::CustomDirectory{*item.outputDirectoryAbsolutePath};
  } else if (item.outputDirectoryMode) {
    const std::string token = normalize_mode_token(*item.outputDirectoryMode);
    if (token == "savedpresets") {
      out.outputDirectory = mf::api::SavedPresets{};
    } else if (token == "inputfiledirectory" || token == "inputdirectory") {
      out.outputDirectory = mf::api::InputFileDirectory{};
    } else if (token == "custom") {
      return std::unexpected("outputDirectoryAbsolutePath is required when outputDirectoryMode is `custom`");
    } else {
      return std::unexpected("Invalid outputDirectoryMode: `" + token +
                             "`. Use `savedPresets`, `inputFileDirectory`, or provide outputDirectoryAbsolutePath.");
    }
  } else {
    out.outputDirectory = mf::api::SavedPresets{};
  }

  // The custom name comes before the pattern, and both before the mode. The modes that need one of
  // these texts are therefore reached only when it is missing, which is why they end in an error.
  if (item.outputFileNameCustom) {
    out.outputFileName = mf::api::CustomName{*item.outputFileNameCustom};
  } else if (item.outputFileNamePattern) {
    out.outputFileName = mf::api::BuildFromPattern{*item.outputFileNamePattern};
  } else if (item.outputFileNameMode) {
    const std::string token = normalize_mode_token(*item.outputFileNameMode);
    if (token == "savedpresets") {
      out.outputFileName = mf::api::SavedPresets{};
    } else if (token == "buildfrompattern" || token == "pattern") {
      return std::unexpected("outputFileNamePattern is required when outputFileNameMode is `buildFromPattern`");
    } else if (token == "customname" || token == "custom") {
      return std::unexpected("outputFileNameCustom is required when outputFileNameMode is `customName`");
    } else {
      return std::unexpected("Invalid outputFileNameMode: `" + token +
                             "`. Use `savedPresets`, `buildFromPattern`, or `customName`.");
    }
  } else {
    out.outputFileName = mf::api::SavedPresets{};
  }

  if (item.inputFileBehaviour) {
    const std::string token = normalize_mode_token(*item.inputFileBehaviour);
    if (token == "savedpresets") {
      out.inputFileBehaviour = mf::api::SavedPresets{};
    } else if (token == "keep") {
      out.inputFileBehaviour = mf::api::Keep{};
    } else if (token == "movetotrash") {
      out.inputFileBehaviour = mf::api::MoveToTrash{};
    } else {
      return std::unexpected("Invalid inputFileBehaviour: `" + token +
                             "`. Use `savedPresets`, `keep`, or `moveToTrash`.");
    }
  } else {
    out.inputFileBehaviour = mf::api::SavedPresets{};
  }

  json presets = json::object();
  if (item.presets)
    for (const auto& [key, value] : *item.presets) presets[key] = value;
  // Each alias is moved only when its canonical key is absent; otherwise it stays in the presets
  // beside it. This runs before the wrapping below, so a moved text is wrapped under its new name.
  for (const auto& [alias, canonical] : {std::pair{"videoCodec", "codec"}, std::pair{"format", "outputFormat"}})
    if (!presets.contains(canonical))
      if (auto value = take(presets, alias)) presets[canonical] = std::move(*value);
  for (auto& [key, value] : presets.items()) value = wrap_preset_value(std::move(value));
  // A quality text at the item's top level is applied last and replaces any quality from
  // `presets`. It is reduced to a token first, so "Very High" becomes {"type": "veryhigh"}, while
  // a text of only spaces, hyphens or underscores is refused as empty.
  if (item.quality) {
    const std::string token = normalize_mode_token(*item.quality);
    if (token.empty()) return std::unexpected("quality must not be empty");
    presets["quality"] = json{{"type", token}};
  }
  if (!presets.empty()) out.presets = std::move(presets);
  return out;
}

std::expected<ConvertedArguments, ArgumentsFailure> convert_arguments(std::optional<json> arguments) {
  json wrapped = wrap_tool_arguments(std::move(arguments));
  // Arguments still without `files` skip normalisation and go to the reader as they are.
  if (wrapped.is_object() && wrapped.contains("files")) wrapped = normalize_tool_arguments(std::move(wrapped));
  auto request = codec::read_value<ProcessFilesToolRequest>(wrapped);
  // The flag in ArgumentsFailure tells the two failures apart: true when the arguments could not
  // be read, false when an item was read but could not be converted.
  if (!request) return std::unexpected(ArgumentsFailure{true, invalid_arguments(request.error().message())});
  ConvertedArguments out;
  // Paths and items are filled in request order, so equal positions in the two lists belong to the
  // same file. The first item that fails to convert ends the call, and nothing of the others is
  // returned.
  for (const auto& item : request->files) out.paths.push_back(item.inputFileAbsolutePath);
  for (const auto& item : request->files) {
    auto converted = to_request_item(item);
    if (!converted) return std::unexpected(ArgumentsFailure{false, std::move(converted.error())});
    out.items.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace quenlo::features::mcp
