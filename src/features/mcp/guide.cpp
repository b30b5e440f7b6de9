/*
 * Builds the Markdown guide that tells an MCP client how to call the Quenlo tools. Three fixed
 * blocks give the introduction, the item fields and the request shapes, while the presets section
 * is a template filled on each call from preset_keys_text, preset_type_values and
 * full_presets_example. The endpoint's URL is the one input from the caller and goes into the
 * introduction. Nothing is cached here, so each call to guide_text fills the templates anew and
 * joins the blocks into a fresh string. Other braces in the text, such as `{input}`, are literal
 * and reach the reader as they stand.
 */
#include "features/mcp/resources.hpp"

#include <string_view>
#include <utility>

#include "features/mcp/schema.hpp"

namespace quenlo::features::mcp {
namespace {

// "{endpoint}" stands for the endpoint's URL. Ends with an empty line.
constexpr std::string_view kIntroduction = R"gd(- Endpoint: `{endpoint}`
- Access: loopback only, no auth
- MCP prompts are optional reusable prompt templates. They complement tools and schemas; they do not replace them.
- Available prompts: `quenlo_simple`, `quenlo_overrides`, and `quenlo_advanced_video`.
- Use prompts when the client exposes them, for example as prompt pickers or slash prompts, to steer the model toward the correct Quenlo request shape before it calls tools.
- Tool arguments must be JSON objects that match the advertised input schema.
- `quenlo_process_files` expects `files` to be an array of objects, not strings.
- Preferred per-file fields are flat: `inputFileAbsolutePath`, `quality`, `outputDirectoryAbsolutePath`, `outputFileNamePattern`, `outputFileNameCustom`, and `inputFileBehaviour`.
- For naming, prefer `outputFileNamePattern` when the user wants template-based naming like `{input} {quality} - AUTO`.
- If using `outputFileNameCustom`, provide only the base name without a file extension, for example `report-final-compressed`, not `report-final-compressed.pdf`.
- Quenlo decides the final output extension from presets and params, so including an extension in `outputFileNameCustom` may duplicate it.
- Advanced preset overrides go in `presets` using actual keys like `codec`, `outputFormat`, `colorProfile`, `imagesFormat`, and `compatibility`.
- Every `presets` value must be an object with a `type` field.
- Correct: `{ "files": [ { "inputFileAbsolutePath": "/absolute/path.mov", "presets": { "codec": { "type": "x264" } } } ] }`.
- Wrong: `{ "files": [ { "inputFileAbsolutePath": "/absolute/path.mov", "presets": { "codec": "x264" } } ] }`.
- Common built-in preset shapes are `quality` target size -> `{ "type": "target_file_size", "target_file_size": 10485760 }`, `audio` remove -> `{ "type": "remove" }`, `framerate` 10 fps -> `{ "type": "10" }`, `resolution` half size -> `{ "type": "0.5x" }`, `trim` first second -> `{ "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" }`, and `colorProfile` keep -> `{ "type": "keep" }`.
- Video note: if `outputFormat` is an audio-only format, Quenlo now exports audio-only output from the video input. A portable request shape is `{ "outputFormat": { "type": "custom", "fileExtension": "m4a" } }`.
- Custom preset variants use different extra field names depending on the key, for example `codec` -> `{ "type": "custom", "codec": "libsvtav1" }`, `outputFormat` -> `{ "type": "custom", "fileExtension": "mkv" }`, `resolution` -> `{ "type": "custom", "width": 1280, "height": 720 }`, `framerate` -> `{ "type": "custom", "fps": 12 }`, and `compatibility` -> `{ "type": "custom", "version": "1.7" }`.
- Video workflow example: `{ "files": [ { "inputFileAbsolutePath": "/Users/me/Movies/video.mov", "outputDirectoryAbsolutePath": "/Users/me/Desktop", "outputFileNamePattern": "{input} mcp {quality}", "presets": { "quality": { "type": "low" }, "outputFormat": { "type": "mp4" }, "codec": { "type": "x264" }, "audio": { "type": "remove" } } }, { "inputFileAbsolutePath": "/Users/me/Movies/screen-recording-sdr-5sec.mov", "outputDirectoryAbsolutePath": "/Users/me/Desktop", "outputFileNamePattern": "{input} mcp {quality}", "presets": { "quality": { "type": "low" }, "outputFormat": { "type": "mp4" }, "codec": { "type": "x264" }, "audio": { "type": "remove" }, "framerate": { "type": "10" }, "resolution": { "type": "0.5x" }, "trim": { "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" } } } ] }`.
- Video to audio example: `{ "files": [ { "inputFileAbsolutePath": "/absolute/path/interview.mov", "presets": { "outputFormat": { "type": "custom", "fileExtension": "m4a" }, "audio": { "type": "aac" } } } ] }`.
- Example: `{ "files": [ { "inputFileAbsolutePath": "/absolute/path.pdf", "quality": "medium", "outputDirectoryAbsolutePath": "/Users/me/Desktop" } ] }`.
- Primary flow:
  1. Call `quenlo_process_files` with one or more files.
  2. Poll `quenlo_list_files` until status becomes `completed`.
  3. Read `outputFiles` and continue with the next client action.

## MCP Prompts

- `quenlo_simple`: very simple reusable template for compressing local files with saved presets unless the user explicitly asks for overrides.
- `quenlo_overrides`: medium-complexity reusable template for common overrides such as quality, output directory, naming, and input-file behavior.
- `quenlo_advanced_video`: complex reusable template for video workflows with codec, output format, audio removal, trim, framerate, resolution, and per-file exceptions.
- Prompts are additive guidance only. The actual work still happens through `quenlo_process_files` and `quenlo_list_files`.

)gd";

// Goes into the guide verbatim, without a pass through replaced, so the naming placeholders it
// lists, `{input}` to `{quality}`, stay visible to the reader. The nine names are the JSON names
// that describe gives the fields of ProcessFilesToolRequestItem; they are typed by hand here, so a
// field renamed there has to be renamed here too. The block ends with a single line break, and
// guide_text adds the empty line that parts it from the next heading.
constexpr std::string_view kFieldList = R"gd(### File Item Fields
- `inputFileAbsolutePath`: required absolute local input path.
- `quality`: optional shorthand for `presets.quality.type`. Common values: `original`, `balanced`, `high`, `medium`, `low`. For the video target-size preset, use `presets.quality` with `{ "type": "target_file_size", "target_file_size": ... }`.
- `outputDirectoryAbsolutePath`: optional absolute output directory.
- `outputDirectoryMode`: optional mode. Use `savedPresets`, `inputFileDirectory`, or `custom`. If you already provide `outputDirectoryAbsolutePath`, that is enough for a custom directory.
- `outputFileNamePattern`: optional template-based naming. Prefer this when the user wants naming patterns. Available placeholders: `{input}`, `{date}`, `{time}`, `{timestamp}`, `{counter}`, `{quality}`.
- `outputFileNameCustom`: optional fixed output base name. Do not include a file extension.
- `outputFileNameMode`: optional mode. Use `savedPresets`, `buildFromPattern`, or `customName`. In practice, providing `outputFileNamePattern` or `outputFileNameCustom` is enough.
- `inputFileBehaviour`: optional input-file handling after processing. Use `savedPresets`, `keep`, or `moveToTrash`.
- `presets`: optional advanced per-file overrides. Every `presets.<key>` value must be an object with a `type` field.
)gd";

// Also verbatim: these JSON samples are full of braces and are not searched for placeholders. Each
// sample is a whole argument object with one entry in `files`, and its preset values are objects
// with a `type`, the form the guide demands elsewhere. Unlike the combined example of the presets
// section, the samples are written by hand and do not follow a change of preset keys or option
// ids. The raw string runs to the delimiter `)gd"`, so quotes and brackets inside need no escapes.
constexpr std::string_view kRequestShapes = R"gd(### Ready-To-Use Request Shapes
- Basic saved-preset request:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/file.pdf"
    }
  ]
}
```

- Write next to the input file and keep the original:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/file.pdf",
      "outputDirectoryMode": "inputFileDirectory",
      "inputFileBehaviour": "keep"
    }
  ]
}
```

- Pattern-based naming on Desktop:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/invoice.pdf",
      "outputDirectoryAbsolutePath": "/Users/me/Desktop",
      "outputFileNamePattern": "{input} {quality} - AUTO"
    }
  ]
}
```

- Fixed custom base name without an extension:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/report.pdf",
      "outputFileNameCustom": "report-final-compressed"
    }
  ]
}
```

- Video example with target file size quality:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/video.mov",
      "presets": {
        "quality": { "type": "target_file_size", "target_file_size": 10485760 },
        "outputFormat": { "type": "mp4" }
      }
    }
  ]
}
```

- Video-to-audio example using an audio output format:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/interview.mov",
      "presets": {
        "outputFormat": { "type": "custom", "fileExtension": "m4a" },
        "audio": { "type": "aac" }
      }
    }
  ]
}
```

- Image example:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/photo.png",
      "outputDirectoryAbsolutePath": "/Users/me/Desktop",
      "outputFileNamePattern": "{input} {date} {quality}",
      "presets": {
        "quality": { "type": "medium" },
        "outputFormat": { "type": "webp" },
        "resolution": { "type": "0.75x" },
        "colorProfile": { "type": "keep" },
        "metadata": { "type": "original" }
      }
    }
  ]
}
```

- GIF example:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/animation.gif",
      "presets": {
        "quality": { "type": "medium" },
        "resolution": { "type": "0.5x" },
        "outputFormat": { "type": "webm" },
        "framerate": { "type": "15" },
        "gifPalette": { "type": "enhanced" }
      }
    }
  ]
}
```

- PDF example:

```json
{
  "files": [
    {
      "inputFileAbsolutePath": "/absolute/path/document.pdf",
      "presets": {
        "quality": { "type": "medium" },
        "imagesFormat": { "type": "jpg" },
        "imagesResize": { "type": "rescaled" },
        "metadata": { "type": "removed" },
        "compatibility": { "type": "1.4" }
      }
    }
  ]
}
```
)gd";

// "{keys}", "{option lines}" and "{example}" are filled in.
constexpr std::string_view kPresetsSection = R"gd(### Presets Keys
- Every `presets` value must be an object with a `type` field.
- Correct: `"presets": { "codec": { "type": "x264" } }`.
- Wrong: `"presets": { "codec": "x264" }`.
- When `type` is a custom variant, extra field names differ by preset key.
- Examples: `codec` -> `{ "type": "custom", "codec": "libsvtav1" }`, `outputFormat` -> `{ "type": "custom", "fileExtension": "mkv" }`, `resolution` -> `{ "type": "custom", "width": 1280, "height": 720 }`, `framerate` -> `{ "type": "custom", "fps": 12 }`, `compatibility` -> `{ "type": "custom", "version": "1.7" }`.
- Common built-in video shapes: `quality` target size -> `{ "type": "target_file_size", "target_file_size": 10485760 }`, `audio` remove -> `{ "type": "remove" }`, `framerate` 10 fps -> `{ "type": "10" }`, `resolution` half size -> `{ "type": "0.5x" }`, and `trim` first second -> `{ "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" }`.
- Image-specific examples: `colorProfile` keep -> `{ "type": "keep" }`, `metadata` original -> `{ "type": "original" }`.
- Video note: if `outputFormat` is an audio-only format, Quenlo now exports audio-only output from the video input. A portable request shape is `{ "outputFormat": { "type": "custom", "fileExtension": "m4a" } }`.
- Supported `presets` keys: `{keys}`.
- Use actual preset keys, for example `codec` and `outputFormat`.
- Do not invent aliases like `videoCodec`.
- Supported option ids from the current preset-options config:
{option lines}
- Combined example object with actual preset keys:

```json
{example}
```
)gd";

// Returns a copy of the text with the first occurrence of the placeholder exchanged for the value;
// later occurrences stay. With text "a {x} b {x}", placeholder "{x}" and value "1" the result is
// "a 1 b {x}". A template may therefore use each placeholder once only. The value is inserted as
// it is, without escapes, and is not searched in this call, though a following call on the result
// does search it.
std::string replaced(std::string_view text, std::string_view placeholder, std::string_view value) {
  // The copy is made before anything changes, so a caller may assign the result to the very string
  // that the text views.
  std::string out(text);
  const size_t at = out.find(placeholder);
  // Without a match the text comes back unchanged and no error is raised, so the placeholder's
  // spelling here and in the template has to agree to the letter, the space in "{option lines}"
  // included.
  if (at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

// Makes one Markdown line per preset key, in the order preset_type_values yields them. A key
// `codec` with the values x264 and x265 would give "  - `codec`: `x264`, `x265`". The two leading
// spaces nest the line under the template's bullet about supported option ids. With no keys at all
// the result is empty.
std::string option_lines() {
  std::string out;
  for (const auto& [key, values] : preset_type_values()) {
    // The break goes before every line but the first, so the text has no break at its end; the
    // template already has one after "{option lines}", and a second would leave an empty line
    // inside the list.
    if (!out.empty()) out += "\n";
    out += "  - `" + key + "`: ";
    // The first value opens with a bare backtick, the later ones with a comma, a space and a
    // backtick. A key without values keeps its line, which then ends after the colon and space.
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", `" : "`") + values[i] + "`";
  }
  return out;
}

}  // namespace

// Joins the guide in reading order: title, introduction, item fields, request shapes, presets. The
// endpoint is inserted as given, between the backticks that the introduction already has around
// its placeholder, so the caller passes the plain URL without Markdown.
std::string guide_text(std::string_view endpoint) {
  // Each step searches the whole result of the step before, inserted values included. The keys and
  // the option lines must therefore not contain the text of a placeholder that is filled later, or
  // that spot would be replaced instead of the template's own.
  std::string presets = replaced(kPresetsSection, "{keys}", preset_keys_text());
  presets = replaced(presets, "{option lines}", option_lines());
  // Filled last, so the braces of the JSON example are never searched for a placeholder. The
  // indent of 2 makes dump spread the object over several lines, which matches the hand-written
  // samples; the code fence around it comes from the template.
  presets = replaced(presets, "{example}", full_presets_example().dump(2));
  // Markdown needs an empty line between blocks. The introduction brings its own, whereas the
  // field list and the request shapes end with one line break and get the second here. The
  // constants are string views, which operator+ does not join to a std::string before C++26, hence
  // the explicit conversions; the introduction and the presets are already strings from replaced.
  return "# Quenlo MCP\n\n" + replaced(kIntroduction, "{endpoint}", endpoint) + std::string(kFieldList) + "\n" +
         std::string(kRequestShapes) + "\n" + presets;
}

}  // namespace quenlo::features::mcp
