/*
 * Builds the JSON schema that tells a model how to call the file-compression tool, with
 * descriptions and worked examples inside. Two constant tables feed it: one gives each preset key
 * its description and examples, the other its representative type values, so both have to name the
 * same keys. process_files_input_schema puts the preset schemas, the generated description and the
 * example presets under one file item, then wraps that item in the files array. Results are built
 * anew on each call, except the type-value table, which is built once and handed out by reference.
 */
#include "features/mcp/schema.hpp"

#include <utility>

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

// One row of the table below. The views point at string literals, so a row owns nothing and the
// table can be constexpr.
struct PresetProperty {
  // Has to be unique, since a second row with the same key would overwrite the first in
  // preset_properties_schema.
  std::string_view key;
  // Copied unchanged into the schema. Nothing derives it from `examples`, so a changed shape has
  // to be edited in both.
  std::string_view description;
  std::string_view examples;  // a JSON array
};

// In the order the schema's properties were written; the object sorts them.
constexpr PresetProperty kPresetProperties[] = {
      {"quality",
       R"txt(Quality override. Must be an object with a `type` field, for example `{ "type": "medium" }`. Videos can also use the target-size quality preset with `{ "type": "target_file_size", "target_file_size": 10485760 }`.)txt",
       R"([{"type": "medium"}, {"type": "balanced"}, {"type": "target_file_size", "target_file_size": 10485760}])"},
      {"resolution",
       R"txt(Resolution override. Must be an object with a `type` field. Common built-in example for half the current size: `{ "type": "0.5x" }`. Another example is `{ "type": "1080p" }`. For custom resolution use `{ "type": "custom", "width": 1280, "height": 720 }`.)txt",
       R"([{"type": "0.5x"}, {"type": "1080p"}, {"type": "custom", "width": 1280, "height": 720}])"},
      {"outputFormat",
       R"txt(Output format override. Must be an object with a `type` field, for example `{ "type": "webm" }`. For custom output format use `{ "type": "custom", "fileExtension": "mkv" }`. For video inputs, audio-only output formats are also supported; for example `{ "type": "custom", "fileExtension": "m4a" }` exports audio-only output from the video input.)txt",
       R"([{"type": "webm"}, {"type": "custom", "fileExtension": "mkv"}, {"type": "custom", "fileExtension": "m4a"}])"},
      {"framerate",
       R"txt(Framerate override. Must be an object with a `type` field. Common built-in example for 10 fps: `{ "type": "10" }`. Another example is `{ "type": "24" }`. For custom framerate use `{ "type": "custom", "fps": 12 }`.)txt",
       R"([{"type": "10"}, {"type": "24"}, {"type": "custom", "fps": 12}])"},
      {"audio",
       R"txt(Audio override. Must be an object with a `type` field. Common built-in example for removing audio: `{ "type": "remove" }`. Another example is `{ "type": "opus" }`. For custom audio use `{ "type": "custom", "codec": "flac" }`.)txt",
       R"([{"type": "remove"}, {"type": "opus"}, {"type": "custom", "codec": "flac"}])"},
      {"trim",
       R"txt(Trim override. Must be an object with a `type` field. For normal video trimming use `{ "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" }` to keep the first second. GIF-specific variants can also use `{ "type": "start-end-frames", "start": "10", "end": "40" }` or `{ "type": "start-end-time", "start": "00:00:01.000", "end": "00:00:04.000" }`.)txt",
       R"([{"type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000"}, {"type": "start-end", "start": "00:00:01.000", "end": "00:00:04.000"}, {"type": "start-end-frames", "start": "10", "end": "40"}, {"type": "start-end-time", "start": "00:00:01.000", "end": "00:00:04.000"}])"},
      {"codec",
       R"txt(Video codec override. Must be an object with a `type` field, for example `{ "type": "x264" }`. For a custom codec use `{ "type": "custom", "codec": "libsvtav1" }`.)txt",
       R"([{"type": "x264"}, {"type": "custom", "codec": "libsvtav1"}])"},
      {"gifPalette",
       R"txt(GIF palette override. Must be an object with a `type` field, for example `{ "type": "enhanced" }`. GIF palette does not use extra custom fields.)txt",
       R"([{"type": "enhanced"}])"},
      {"transparency",
       R"txt(Transparency override. Must be an object with a `type` field, for example `{ "type": "enhanced" }`. Transparency does not use extra custom fields.)txt",
       R"([{"type": "enhanced"}])"},
      {"colorProfile",
       R"txt(Image color profile override. Must be an object with a `type` field, for example `{ "type": "keep" }` to preserve the ICC color profile.)txt",
       R"([{"type": "keep"}])"},
      {"imagesFormat",
       R"txt(PDF images format override. Must be an object with a `type` field, for example `{ "type": "jpg" }`. PDF images format does not use extra custom fields.)txt",
       R"([{"type": "jpg"}])"},
      {"imagesResize",
       R"txt(PDF images resize override. Must be an object with a `type` field, for example `{ "type": "rescaled" }`. PDF images resize does not use extra custom fields.)txt",
       R"([{"type": "rescaled"}])"},
      {"metadata",
       R"txt(Image/PDF metadata override. Must be an object with a `type` field, for example `{ "type": "removed" }`. Metadata does not use extra custom fields.)txt",
       R"([{"type": "original"}, {"type": "removed"}])"},
      {"compatibility",
       R"txt(PDF compatibility override. Must be an object with a `type` field, for example `{ "type": "1.4" }`. For custom compatibility use `{ "type": "custom", "version": "1.7" }`.)txt",
       R"([{"type": "1.4"}, {"type": "custom", "version": "1.7"}])"},
};

// Stops in mid-sentence with a trailing space: presets_description appends the key list directly
// after it, so those last words have to stay at the end.
constexpr std::string_view kPresetsIntro = R"txt(Optional advanced native preset overrides merged onto saved presets for this file only. Every preset value must be an object with a required `type` field. Correct: `{"codec": {"type": "x264"}}`. Wrong: `{"codec": "x264"}`. When `type` is custom, extra field names differ by preset key, for example `{"codec": {"type": "custom", "codec": "libsvtav1"}}`, `{"outputFormat": {"type": "custom", "fileExtension": "mkv"}}`, `{"resolution": {"type": "custom", "width": 1280, "height": 720}}`, `{"framerate": {"type": "custom", "fps": 12}}`, and `{"compatibility": {"type": "custom", "version": "1.7"}}`. Common built-in video shapes are `{"quality": {"type": "target_file_size", "target_file_size": 10485760}}`, `{"audio": {"type": "remove"}}`, `{"framerate": {"type": "10"}}`, `{"resolution": {"type": "0.5x"}}`, and `{"trim": {"type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000"}}`. For images, `colorProfile` can preserve the ICC profile with `{"colorProfile": {"type": "keep"}}`, and `metadata` can preserve image metadata with `{"metadata": {"type": "original"}}`. For videos, if `outputFormat` is an audio-only format, Quenlo now exports audio-only output from the video input. A portable request shape is `{"outputFormat": {"type": "custom", "fileExtension": "m4a"}}`. Supported preset keys are: )txt";

// Makes one entry of an example's files array. The members of `extra` are merged on top, so one
// that repeats inputFileAbsolutePath would replace the path. By default the item holds the path
// alone, which is the smallest entry the schema accepts.
json files_item(std::string path, json extra = json::object()) {
  json item = {{"inputFileAbsolutePath", std::move(path)}};
  item.update(extra);
  return item;
}

// Wraps example items as a complete arguments object. `items` has to be an array even for one
// file, as the schema takes nothing else there.
json request(json items) { return json{{"files", std::move(items)}}; }

// `examples` must be an array. A braced list of plain strings such as {"a", "b"} becomes one,
// because nlohmann makes an object only when each element is itself a pair that starts with a
// string.
json string_property(std::string_view description, json examples) {
  return {{"type", "string"}, {"description", description}, {"examples", std::move(examples)}};
}

// Both lists have the same type, so swapping them would still compile: the accepted values come
// first, the examples second.
json string_enum(std::string_view description, json values, json examples) {
  json p = string_property(description, std::move(examples));
  p["enum"] = std::move(values);
  return p;
}

}  // namespace

// The shape shared by all preset values: an object whose one required member is a string `type`.
// Other members are let through, because custom variants carry fields that differ by key. So
// {"type": "custom", "width": 1280, "height": 720} fits, while {"width": 1280} and the bare string
// "x264" do not. `type` has no enum; the model learns the known values from presets_description.
json preset_object_schema(std::string_view description, json examples) {
  return {{"type", "object"},
          {"description", description},
          {"required", {"type"}},
          {"properties", {{"type", {{"type", "string"}}}}},
          {"additionalProperties", true},
          {"examples", std::move(examples)}};
}

// Each row's examples are parsed here, at run time, so the compiler can't catch a typo in that
// JSON: json::parse throws on it and the whole schema fails to build.
json preset_properties_schema() {
  json properties = json::object();
  for (const auto& p : kPresetProperties)
    properties[std::string(p.key)] = preset_object_schema(p.description, json::parse(p.examples));
  return properties;
}

// A vector keeps the order written here, and nothing sorts it: a new key has to be put in its
// alphabetical place by hand, and into kPresetProperties too. The static is built at the first
// call, once even when threads race, and the reference stays valid for the callers' whole use of
// it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& preset_type_values() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> values = {
      {"audio", {"original", "remove", "aac", "opus", "vorbis", "custom"}},
      {"codec", {"best", "default", "x264", "x265", "av1", "vp9", "vp8", "custom"}},
      {"colorProfile", {"default", "keep"}},
      {"compatibility", {"auto", "1.5", "1.4", "2.0", "custom"}},
      {"framerate", {"original", "60", "30", "24", "15", "10", "custom"}},
      {"gifPalette", {"default", "enhanced"}},
      {"imagesFormat", {"auto", "compatible", "untouched", "jp2", "jpg", "webp"}},
      {"imagesResize", {"original", "rescaled"}},
      {"metadata", {"original", "removed"}},
      {"outputFormat", {"original", "mp4", "gif", "webm", "webp", "jpg", "png", "avif", "tiff", "custom"}},
      {"quality", {"original", "balanced", "high", "medium", "low", "target_file_size"}},
      {"resolution", {"1x", "0.75x", "0.5x", "0.33x", "480p", "720p", "1080p", "4K", "custom"}},
      {"transparency", {"default", "enhanced"}},
      {"trim", {"original", "start-end", "start-end-frames", "start-end-time"}},
  };
  return values;
}

// The separator goes before each key but the first, which the still empty `out` marks, so the text
// starts "audio, codec, colorProfile" and ends in "trim" with no comma after it.
std::string preset_keys_text() {
  std::string out;
  for (const auto& [key, values] : preset_type_values()) out += (out.empty() ? "" : ", ") + key;
  return out;
}

// Holds every key of preset_type_values, each with one of its listed types. It shows shapes rather
// than one realistic request, as GIF, image and PDF settings stand side by side. A new key needs
// an entry here to keep it complete.
json full_presets_example() {
  return json::parse(R"({"quality": {"type": "medium"}, "resolution": {"type": "1080p"}, "outputFormat": {"type": "webm"},
    "framerate": {"type": "24"}, "audio": {"type": "opus"},
    "trim": {"type": "start-end", "start": "00:00:01.000", "end": "00:00:04.000"}, "codec": {"type": "x265"},
    "gifPalette": {"type": "enhanced"}, "transparency": {"type": "enhanced"}, "colorProfile": {"type": "keep"},
    "imagesFormat": {"type": "jpg"}, "imagesResize": {"type": "rescaled"}, "metadata": {"type": "removed"},
    "compatibility": {"type": "1.4"}})");
}

// process_files_input_schema picks from this array by position, counted from 0: 1 is the
// target-size video, 2 the WebM video, 3 the image, 4 the PDF and 5 the audio-only export. An
// entry inserted at the front would silently pair the PDF path with the image presets, so new ones
// belong at the end.
json presets_examples() {
  return json::array({
      full_presets_example(),
      json::parse(R"({"quality": {"type": "target_file_size", "target_file_size": 10485760}, "outputFormat": {"type": "mp4"}})"),
      json::parse(R"({"quality": {"type": "high"}, "resolution": {"type": "1080p"}, "outputFormat": {"type": "webm"},
        "framerate": {"type": "24"}, "audio": {"type": "opus"}, "codec": {"type": "x265"}})"),
      json::parse(R"({"quality": {"type": "medium"}, "outputFormat": {"type": "webp"}, "resolution": {"type": "0.75x"},
        "colorProfile": {"type": "keep"}, "metadata": {"type": "original"}})"),
      json::parse(R"({"quality": {"type": "medium"}, "imagesFormat": {"type": "jpg"}, "imagesResize": {"type": "rescaled"},
        "metadata": {"type": "removed"}, "compatibility": {"type": "1.4"}})"),
      json::parse(R"({"outputFormat": {"type": "custom", "fileExtension": "m4a"}, "audio": {"type": "aac"}})"),
      json::parse(R"({"quality": {"type": "low"}, "outputFormat": {"type": "mp4"}, "codec": {"type": "x264"},
        "audio": {"type": "remove"}, "framerate": {"type": "10"}, "resolution": {"type": "0.5x"},
        "trim": {"type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000"}})"),
  });
}

// The type values come out as "audio: original|remove|aac|opus|vorbis|custom; codec:
// best|default|..." and close with a full stop. The key list and the values share one table and so
// can't disagree; the examples inside the introduction are fixed text and have to be edited by
// hand.
std::string presets_description() {
  std::string out(kPresetsIntro);
  out += preset_keys_text();
  out += ". Use actual preset keys such as `codec` and `outputFormat`; do not use aliases like `videoCodec` or "
         "`format`. Representative option ids from the current preset-options config: ";
  // `out` already holds text here, so it can't mark the first key the way it does in
  // preset_keys_text.
  bool first = true;
  for (const auto& [key, values] : preset_type_values()) {
    if (!first) out += "; ";
    first = false;
    out += key + ": ";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
  }
  out += ".";
  return out;
}

// Works from the inside out: example presets, example requests, the members of a file item, the
// files array, the outer object. Nothing checks the examples against the schema, so a renamed
// member has to be changed in both.
json process_files_input_schema() {
  const json low_video = json::parse(
      R"({"quality": {"type": "low"}, "outputFormat": {"type": "mp4"}, "codec": {"type": "x264"}, "audio": {"type": "remove"}})");
  json low_video_trimmed = low_video;
  // None of these three members is in low_video, so update only adds: the copy grows from four
  // members to seven, and the untrimmed original remains for the first clip.
  low_video_trimmed.update(json::parse(R"({"framerate": {"type": "10"}, "resolution": {"type": "0.5x"},
    "trim": {"type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000"}})"));
  // What both clips share. Each copies it and then gets its own presets, which shows the model
  // that presets apply per file.
  const json desktop_mcp = {{"outputDirectoryAbsolutePath", "/Users/me/Desktop"},
                            {"outputFileNamePattern", "{input} mcp {quality}"}};
  json first_clip = desktop_mcp;
  first_clip["presets"] = low_video;
  json second_clip = desktop_mcp;
  second_clip["presets"] = low_video_trimmed;
  const json presets = presets_examples();
  // Complete arguments objects, from a bare path to two files with separate presets. presets.at(n)
  // throws when presets_examples has become too short, but can't notice a changed order.
  const json examples = json::array({
      request({files_item("/absolute/path/file.pdf")}),
      request({files_item("/absolute/path/file.pdf",
                          {{"outputDirectoryMode", "inputFileDirectory"}, {"inputFileBehaviour", "keep"}})}),
      request({files_item("/absolute/path/photo.jpg",
                          {{"quality", "medium"}, {"outputDirectoryAbsolutePath", "/Users/me/Desktop"}})}),
      request({files_item("/absolute/path/video.mov", {{"presets", presets.at(1)}})}),
      request({files_item("/absolute/path/invoice.pdf", {{"outputFileNamePattern", "{input} {quality} - AUTO"}})}),
      request({files_item("/absolute/path/report.pdf", {{"outputFileNameCustom", "report-final-compressed"}})}),
      request({files_item("/Users/me/Movies/clip.mov", first_clip),
               files_item("/Users/me/Movies/screen-recording-sdr-5sec.mov", second_clip)}),
      request({files_item("/absolute/path/video.mov", {{"presets", presets.at(2)}})}),
      request({files_item("/absolute/path/animation.gif",
                          {{"presets", json::parse(R"({"quality": {"type": "medium"}, "resolution": {"type": "0.5x"},
                            "outputFormat": {"type": "webm"}, "framerate": {"type": "15"}, "gifPalette": {"type": "enhanced"}})")}})}),
      request({files_item("/absolute/path/photo.png", {{"outputDirectoryAbsolutePath", "/Users/me/Desktop"},
                                                       {"outputFileNamePattern", "{input} {date} {quality}"},
                                                       {"presets", presets.at(3)}})}),
      request({files_item("/absolute/path/interview.mov", {{"presets", presets.at(5)}})}),
      request({files_item("/absolute/path/document.pdf", {{"presets", presets.at(4)}})}),
  });
  // The full list of members a file item may have. The item schema below is closed, so a member
  // missing here makes a validating client refuse the request. The quality shorthand has no
  // target_file_size because that type needs a number beside it, which a plain string can't carry;
  // it goes through presets.quality.
  json item_properties = {
      {"inputFileAbsolutePath",
       string_property("Required absolute local input file path.", {"/absolute/path/file.pdf"})},
      {"quality",
       string_enum("Optional shorthand quality override. Common values are original, balanced, high, medium, and low. "
                   "This is a shortcut for `presets.quality.type`. For the video target-size preset, use the native "
                   "object shape in `presets.quality`, for example `{ \"type\": \"target_file_size\", "
                   "\"target_file_size\": 10485760 }`.",
                   {"original", "balanced", "high", "medium", "low"}, {"medium"})},
      {"outputDirectoryAbsolutePath",
       string_property("Optional absolute output directory. If present, Quenlo writes output there.",
                       {"/Users/me/Desktop"})},
      {"outputDirectoryMode",
       string_enum("Optional output directory mode. Omit it to use saved presets. Use inputFileDirectory to write next "
                   "to the input file.",
                   {"savedPresets", "inputFileDirectory", "custom"}, {"inputFileDirectory"})},
      {"outputFileNamePattern",
       string_property("Optional output file name pattern. Prefer this when the user wants template-based naming such "
                       "as `{input} {quality} - AUTO`. Available placeholders are `{input}`, `{date}`, `{time}`, "
                       "`{timestamp}`, `{counter}`, and `{quality}`. Quenlo will append the correct output file "
                       "extension automatically.",
                       {"{input} {quality} - AUTO", "{input} mcp {quality}"})},
      {"outputFileNameCustom",
       string_property("Optional exact output base name without changing saved presets. Do not include a file "
                       "extension here. For example use `meeting-notes-compressed`, not "
                       "`meeting-notes-compressed.pdf`, because Quenlo decides the final extension from presets and "
                       "params and would otherwise duplicate it.",
                       {"meeting-notes-compressed"})},
      {"outputFileNameMode",
       string_enum("Optional output file name mode. Omit it to use saved presets. Use `buildFromPattern` when the user "
                   "wants pattern-based naming and `customName` only for a fixed base name without an extension.",
                   {"savedPresets", "buildFromPattern", "customName"}, {"buildFromPattern", "customName"})},
      {"inputFileBehaviour",
       string_enum("Optional post-processing behavior for the input file. Omit it to use saved presets.",
                   {"savedPresets", "keep", "moveToTrash"}, {"keep", "moveToTrash"})},
      {"presets",
       {{"type", "object"},
        {"description", presets_description()},
        {"properties", preset_properties_schema()},
        {"additionalProperties", true},
        {"examples", presets}}},
  };
  // minItems rules out an empty list. The item is closed and demands only the path, while
  // `presets` inside it stays open: an unknown member next to the path does not fit, an unknown
  // key under presets does. item_properties is moved from here and must not be read afterwards.
  json files = {{"type", "array"},
                {"minItems", 1},
                {"description", "One or more files to compress. Each array item must be an object, not a string."},
                {"items",
                 {{"type", "object"},
                  {"additionalProperties", false},
                  {"required", {"inputFileAbsolutePath"}},
                  {"properties", std::move(item_properties)}}}};
  // Closed as well, so overrides belong inside a file item: {"files": [...], "quality": "low"}
  // does not fit.
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"files"}},
          {"properties", {{"files", std::move(files)}}},
          {"examples", examples}};
}

}  // namespace quenlo::features::mcp
