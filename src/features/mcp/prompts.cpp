/*
 * Keeps the prompt texts in one constant table and builds two replies from it: the list of prompts
 * and a single prompt filled with the caller's values. For a single prompt, get_prompt finds the
 * row by name, requires every required argument, puts those values into the base text with fill,
 * and then appends a section for each optional argument that was given. Both replies read the same
 * rows, so an argument added to a row is listed at once, but it reaches the text only through a
 * placeholder in base or an entry in sections.
 */
#include "features/mcp/prompts.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "utils/strings.hpp"

namespace quenlo::features::mcp {
namespace {

// The required flag decides how a value gets into the text. Required values replace a placeholder
// in base, while optional ones are picked up by a Section.
struct Argument {
  std::string_view name;
  std::string_view description;
  bool required = false;
};

// An optional part appended when its argument is present: an empty line, the
// heading line and the value line.
struct Section {
  // Must equal the name of an optional argument in the same prompt. get_prompt looks it up in the
  // caller's arguments and not in the table, so a misspelt name raises no error and the section
  // just never appears.
  std::string_view argument;
  std::string_view heading;
  bool bullet = true;  // the value line starts with "- "
};

// The views point at string literals, which last as long as the program.
struct Prompt {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view answer_description;  // of prompts/get
  std::vector<Argument> arguments;
  // "{name}" stands for a required argument's value; ends with a line break.
  std::string_view base;
  std::vector<Section> sections;
};

// Used by the first two prompts. The video prompt has its own wording for the same argument.
constexpr std::string_view kFilesToCompress = "Describe which local files should be compressed.";
constexpr std::string_view kOutputDirectory = "Optional absolute output directory or a description like Desktop.";

const std::vector<Prompt>& prompts() {
  // Built on the first call and shared afterwards, so the returned reference stays valid and
  // get_prompt can keep views into the rows. The order here is the order in the list reply.
  static const std::vector<Prompt> table = {
      {.name = "quenlo_simple",
       .title = "Quenlo Simple",
       .description = "Compress local files with Quenlo using saved presets unless the user explicitly asks for overrides.",
       .answer_description = "Simple Quenlo workflow using saved presets",
       .arguments = {{"filesRequest", kFilesToCompress, true},
                     {"followUpGoal", "Optional follow-up action after compression, for example upload or summarise."}},
       .base = R"txt(Use Quenlo MCP tools for this task, not raw ffmpeg.

Files to compress:
{filesRequest}

Requirements:
- Use saved Quenlo presets unless the user explicitly asked for overrides.
- Call `quenlo_process_files` with a `files` array of objects.
- Poll `quenlo_list_files` until the files are completed.
- Use returned `outputFiles` paths for any follow-up work.
)txt",
       .sections = {{"followUpGoal", "Follow-up goal"}}},
      {.name = "quenlo_overrides",
       .title = "Quenlo Overrides",
       .description = "Compress local files with common Quenlo overrides like quality, output directory, naming, and "
                      "input-file behavior.",
       .answer_description = "Quenlo workflow with common overrides",
       .arguments = {{"filesRequest", kFilesToCompress, true},
                     {"quality", "Optional shorthand quality like low, medium, or high."},
                     {"outputDirectory", kOutputDirectory},
                     {"namingRequirements",
                      "Optional naming requirement. Prefer describing a pattern-based naming goal when relevant."},
                     {"inputFileBehaviour", "Optional input-file handling after compression: keep or moveToTrash."}},
       .base = R"txt(Use Quenlo MCP tools for this task, not raw ffmpeg.

Files to compress:
{filesRequest}

Use the Quenlo request schema directly.
- `quality` is a shortcut for `presets.quality.type`.
- `outputDirectoryAbsolutePath` can send output to a specific directory.
- Prefer `outputFileNamePattern` for template-based naming.
- If using `outputFileNameCustom`, provide only the base name without an extension.
- `inputFileBehaviour` can be `keep` or `moveToTrash`.
- Poll `quenlo_list_files` until completion.
)txt",
       .sections = {{"quality", "Quality override"},
                    {"outputDirectory", "Output directory"},
                    {"namingRequirements", "Naming requirements"},
                    {"inputFileBehaviour", "Input file behaviour after compression"}}},
      {.name = "quenlo_advanced_video",
       .title = "Quenlo Advanced Video",
       .description = "Compress videos with advanced Quenlo presets including codec, output format, audio removal, "
                      "trim, framerate, and resolution changes.",
       .answer_description = "Advanced video-focused Quenlo workflow",
       .arguments = {{"filesRequest", "Describe which local videos should be processed.", true},
                     {"sharedVideoRequirements", "Shared video requirements that apply to all files.", true},
                     {"perFileExceptions",
                      "Optional per-file exceptions, for example one screen recording trimmed to the first second."},
                     {"outputDirectory", kOutputDirectory},
                     {"namingRequirements", "Optional naming requirement. Prefer a pattern if the name should include "
                                            "input-derived values like quality."},
                     {"followUpGoal", "Optional follow-up action after compression."}},
       .base = R"txt(Use Quenlo MCP tools for this task, not raw ffmpeg.

Files to process:
{filesRequest}

Shared video requirements:
{sharedVideoRequirements}

Important Quenlo shapes:
- `presets.outputFormat`: `{ "type": "mp4" }` or another supported format object. Audio-only output formats also work for video inputs, for example `{ "type": "custom", "fileExtension": "m4a" }`.
- `presets.codec`: `{ "type": "x264" }` or `{ "type": "custom", "codec": "..." }`.
- `presets.audio`: `{ "type": "remove" }` to remove audio.
- `presets.framerate`: `{ "type": "10" }` for 10 fps or `{ "type": "custom", "fps": 12 }`.
- `presets.resolution`: `{ "type": "0.5x" }` to halve the current resolution or `{ "type": "custom", "width": 1280, "height": 720 }`.
- `presets.trim`: `{ "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" }` for the first second.
- Prefer `outputFileNamePattern` when naming should include values like quality.
- Poll `quenlo_list_files` until completion.
)txt",
       .sections = {{"perFileExceptions", "Per-file exceptions", false},
                    {"outputDirectory", "Output directory"},
                    {"namingRequirements", "Naming requirements"},
                    {"followUpGoal", "Follow-up goal"}}},
  };
  return table;
}

// The trimmed text of a member that is a text not blank after trimming.
std::optional<std::string> present(const nlohmann::json& arguments, std::string_view name) {
  // Arguments of another JSON type count as holding nothing, so a required argument is then
  // reported as missing instead of an exception being thrown.
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  // trimmed is a view into the string inside the JSON value, so the result is copied on return. "
  // upload " gives "upload", and a text of spaces alone counts as absent.
  const std::string_view trimmed = utils::trim_unicode_whitespace(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The base with each "{name}" replaced once, left to right; values are not
// searched again.
std::string fill(std::string_view base, const std::vector<std::pair<std::string_view, std::string>>& values) {
  // With base "A {x} B", open is 2 and close is 4, so the key is "x". "A " and the value are
  // written, at becomes 5, and the remaining " B" is added after the loop.
  std::string out;
  size_t at = 0;
  while (at < base.size()) {
    const size_t open = base.find('{', at);
    // With no further complete pair of braces the loop stops, and the rest of the text, a lone
    // brace included, is copied unchanged at the end.
    if (open == std::string_view::npos) break;
    const size_t close = base.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view key = base.substr(open + 1, close - open - 1);
    out.append(base.substr(at, open - at));
    bool replaced = false;
    for (const auto& [name, value] : values)
      if (name == key) {
        out += value;
        replaced = true;
        break;
      }
    // Unknown keys are kept with their braces. The video prompt depends on this, as its base holds
    // JSON samples such as { "type": "mp4" } that have to come out as written.
    if (!replaced) out.append(base.substr(open, close + 1 - open));
    at = close + 1;
  }
  // When the base ends in a closing brace, at equals its size and substr gives an empty view. A
  // start beyond the size would throw.
  out.append(base.substr(std::min(at, base.size())));
  return out;
}

}  // namespace

nlohmann::json list_prompts() {
  auto list = nlohmann::json::array();
  for (const Prompt& p : prompts()) {
    // Made an array explicitly, so that a prompt without arguments would be listed with [] and not
    // null.
    auto arguments = nlohmann::json::array();
    for (const Argument& a : p.arguments) {
      nlohmann::json argument = {{"name", a.name}, {"description", a.description}};
      // Written only when true. Optional arguments carry no "required" member at all.
      if (a.required) argument["required"] = true;
      arguments.push_back(std::move(argument));
    }
    list.push_back({{"name", p.name}, {"title", p.title}, {"description", p.description}, {"arguments", arguments}});
  }
  return {{"prompts", list}};
}

RpcResult get_prompt(const nlohmann::json& params) {
  // The member is tested before it is read because indexing a const JSON object with a missing key
  // is undefined. A missing name or one that is not a string becomes empty, matches no row and
  // ends in the "Unknown prompt" error.
  const std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                               ? params["name"].get<std::string>()
                               : std::string();
  // value() throws on anything but an object, hence the test. An "arguments" member of the wrong
  // type is passed along as it is, and present treats it as empty.
  const nlohmann::json arguments = params.is_object() ? params.value("arguments", nlohmann::json::object())
                                                       : nlohmann::json::object();
  for (const Prompt& p : prompts()) {
    if (p.name != name) continue;
    std::vector<std::pair<std::string_view, std::string>> values;
    // All required arguments are collected before any text is built. If several are missing, the
    // error names the first one in table order.
    for (const Argument& a : p.arguments) {
      if (!a.required) continue;
      auto value = present(arguments, a.name);
      if (!value) return std::unexpected(RpcError{kInvalidParams, "Prompt argument `" + std::string(a.name) + "` is required", std::nullopt});
      values.emplace_back(a.name, std::move(*value));
    }
    std::string text = fill(p.base, values);
    // Sections follow the table's order, whatever order the caller used. Blank values are skipped
    // together with their heading.
    for (const Section& s : p.sections) {
      const auto value = present(arguments, s.argument);
      if (!value) continue;
      text += "\n";
      text += s.heading;
      // A followUpGoal of "upload" adds an empty line, "Follow-up goal:" and "- upload".
      // perFileExceptions has bullet off, so its value, which may span several lines, starts
      // without a dash.
      text += s.bullet ? ":\n- " : ":\n";
      text += *value;
      text += "\n";
    }
    nlohmann::json message = {{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}};
    // json::array is spelt out because braces around a single JSON value can be read as a copy of
    // that value instead of a list of one.
    return nlohmann::json{{"description", p.answer_description}, {"messages", nlohmann::json::array({message})}};
  }
  return std::unexpected(RpcError{kInvalidParams, "Unknown prompt: " + name, std::nullopt});
}

}  // namespace quenlo::features::mcp
