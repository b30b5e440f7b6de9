#pragma once
// Where a media file came from, as the job engine, its traces and the usage
// events carry it, and what each source means for the queue.
#include <string>
#include <variant>

#include "codec/codec.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- MediaFileSource

namespace source {
struct MainWindow {
  bool alt_pressed = false;
  bool operator==(const MainWindow&) const = default;
};
template <class = void>
auto describe(codec::of<MainWindow>) {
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
template <class = void>
auto describe(codec::of<MediaFileSource>) {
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

}  // namespace quenlo::features::mf
