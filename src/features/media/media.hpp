#pragma once
// The media-file values that the job engine and its traces carry: the media
// type, where a file came from, and the processing parameters given with one
// file. Each JSON form is described once here and shared by every reader and
// writer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "features/tag_only.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- MediaType

enum class MediaType : std::uint8_t { Video = 0, Image = 1, Gif = 2, Pdf = 3 };

// Read only from a JSON string holding one of the four names.
inline auto describe(codec::of<MediaType>) {
  return codec::enumeration<MediaType>("video", "image", "gif", "pdf").names_only("a media type name");
}

// The lower-case name used in JSON, keys and rules.
std::string_view media_type_name(MediaType type);

// Every media type, in the order every per-type loop runs.
inline constexpr std::array<MediaType, 4> kAllMediaTypes{MediaType::Video, MediaType::Image, MediaType::Gif,
                                                         MediaType::Pdf};

// ---------------------------------------------------------------- MediaFileSource

namespace source {
struct MainWindow {
  bool alt_pressed = false;
  bool operator==(const MainWindow&) const = default;
};
inline auto describe(codec::of<MainWindow>) {
  return codec::record("MainWindow", codec::field("alt_pressed", &MainWindow::alt_pressed));
}
#define QUENLO_UNIT_SOURCE(Name) \
  struct Name {                  \
    bool operator==(const Name&) const = default; \
  };
QUENLO_UNIT_SOURCE(AppMenu)
QUENLO_UNIT_SOURCE(AppOpen)
QUENLO_UNIT_SOURCE(PopoverWindow)
QUENLO_UNIT_SOURCE(FsContextMenuAddFiles)
QUENLO_UNIT_SOURCE(FsContextMenuCompress)
QUENLO_UNIT_SOURCE(FsContextMenuCompressHere)
QUENLO_UNIT_SOURCE(EmbeddedWebServer)
QUENLO_UNIT_SOURCE(McpServer)
QUENLO_UNIT_SOURCE(WatchDirectories)
QUENLO_UNIT_SOURCE(ClipboardMonitor)
QUENLO_UNIT_SOURCE(DeeplinkAddFiles)
QUENLO_UNIT_SOURCE(DeeplinkCompressFiles)
#undef QUENLO_UNIT_SOURCE
}  // namespace source

using MediaFileSource =
    std::variant<source::MainWindow, source::AppMenu, source::AppOpen, source::PopoverWindow,
                 source::FsContextMenuAddFiles, source::FsContextMenuCompress, source::FsContextMenuCompressHere,
                 source::EmbeddedWebServer, source::McpServer, source::WatchDirectories, source::ClipboardMonitor,
                 source::DeeplinkAddFiles, source::DeeplinkCompressFiles>;

}  // namespace quenlo::features::mf

// The union's description must be visible to lookup through std::variant's
// arguments, i.e. in the alternatives' namespace.
namespace quenlo::features::mf::source {
inline auto describe(codec::of<MediaFileSource>) {
  return codec::tagged("type", "MediaFileSource", codec::variant<MainWindow>("MAIN_WINDOW"),
                       codec::variant<AppMenu>("APP_MENU"), codec::variant<AppOpen>("APP_OPEN"),
                       codec::variant<PopoverWindow>("POPOVER_WINDOW"),
                       codec::variant<FsContextMenuAddFiles>("FS_CONTEXT_MENU_ADD_FILES"),
                       codec::variant<FsContextMenuCompress>("FS_CONTEXT_MENU_COMPRESS"),
                       codec::variant<FsContextMenuCompressHere>("FS_CONTEXT_MENU_COMPRESS_HERE"),
                       codec::variant<EmbeddedWebServer>("EMBEDDED_WEB_SERVER"),
                       codec::variant<McpServer>("MCP_SERVER"), codec::variant<WatchDirectories>("WATCH_DIRECTORIES"),
                       codec::variant<ClipboardMonitor>("CLIPBOARD_MONITOR"),
                       codec::variant<DeeplinkAddFiles>("DEEPLINK_ADD_FILES"),
                       codec::variant<DeeplinkCompressFiles>("DEEPLINK_COMPRESS_FILES"));
}
}  // namespace quenlo::features::mf::source

namespace quenlo::features::mf {

// ---------------------------------------------------------------- per-source behaviour

// "MainWindow { alt_pressed: true }", "AppMenu" and so on: the variant's name,
// for diagnostic messages only.
std::string source_text(const MediaFileSource& source);
// Whether the new files replace the idle list instead of being added to it.
// For a main-window drop, the user's drop setting decides, and the Option key
// turns it round.
bool replaces_list(const MediaFileSource& source, bool drop_setting_is_replace);
// Whether processing starts by itself after files from this source were added.
bool starts_automatically(const MediaFileSource& source);
// Whether files from this source belong to the popover's combined state.
bool is_popover_source(const MediaFileSource& source);

// ---------------------------------------------------------------- NewFilesMode

enum class NewFilesMode : std::uint8_t { JustAdd = 0, TriggerIfIdle = 1 };

inline auto describe(codec::of<NewFilesMode>) {
  return codec::enumeration<NewFilesMode>("JUST_ADD", "TRIGGER_IF_IDLE").names_only("a new-files mode name");
}

// ---------------------------------------------------------------- CurrentFileParams

namespace file_params {
struct SameAsInput {
  bool operator==(const SameAsInput&) const = default;
};
struct CustomDirectory {
  std::string directory;
  bool operator==(const CustomDirectory&) const = default;
};
inline auto describe(codec::of<CustomDirectory>) {
  return codec::record("Custom", codec::field("directory", &CustomDirectory::directory));
}
struct SpecificName {
  std::string name;
  bool operator==(const SpecificName&) const = default;
};
inline auto describe(codec::of<SpecificName>) {
  return codec::record("SpecificName", codec::field("name", &SpecificName::name));
}
struct BuildFromPattern {
  std::string pattern;
  bool operator==(const BuildFromPattern&) const = default;
};
inline auto describe(codec::of<BuildFromPattern>) {
  return codec::record("BuildFromPattern", codec::field("pattern", &BuildFromPattern::pattern));
}
}  // namespace file_params

using OutputFileDirectoryParams = std::variant<file_params::SameAsInput, file_params::CustomDirectory>;
// Variants in their declared order, which messages follow.
using OutputFileNameParams = std::variant<file_params::BuildFromPattern, file_params::SpecificName>;

namespace file_params {
inline auto describe(codec::of<OutputFileDirectoryParams>) {
  return codec::tagged("type", "OutputFileDirectoryParams", codec::variant<SameAsInput>("sameAsInput"),
                       codec::variant<CustomDirectory>("custom"));
}
inline auto describe(codec::of<OutputFileNameParams>) {
  return codec::tagged("type", "OutputFileNameParams", codec::variant<BuildFromPattern>("buildFromPattern"),
                       codec::variant<SpecificName>("specificName"));
}
}  // namespace file_params

enum class InputFileBehaviourParams : std::uint8_t { Keep = 0, MoveToTrash = 1 };

}  // namespace quenlo::features::mf

template <>
struct quenlo::features::tag_only::TagOnly<quenlo::features::mf::InputFileBehaviourParams> {
  static constexpr std::string_view key = "type";
  static constexpr std::string_view name = "InputFileBehaviourParams";
  static constexpr std::array<std::string_view, 2> names{"keep", "moveToTrash"};
};

namespace quenlo::features::mf {

inline auto describe(codec::of<InputFileBehaviourParams>) {
  return tag_only::description<InputFileBehaviourParams>();
}

// The processing parameters given with one file; every member may be unset.
struct CurrentFileParams {
  std::optional<OutputFileDirectoryParams> outputDirectory;
  std::optional<OutputFileNameParams> outputFileName;
  std::optional<InputFileBehaviourParams> inputFileBehaviour;
  std::optional<bool> enableCopyFsMetadata;
  bool operator==(const CurrentFileParams&) const = default;
};
inline auto describe(codec::of<CurrentFileParams>) {
  return codec::record("CurrentFileParams", codec::optional("outputDirectory", &CurrentFileParams::outputDirectory),
                       codec::optional("outputFileName", &CurrentFileParams::outputFileName),
                       codec::optional("inputFileBehaviour", &CurrentFileParams::inputFileBehaviour),
                       codec::optional("enableCopyFsMetadata", &CurrentFileParams::enableCopyFsMetadata));
}

}  // namespace quenlo::features::mf
