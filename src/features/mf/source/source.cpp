#include "features/mf/source/source.hpp"

#include <array>
#include <string_view>

namespace quenlo::features::mf {

namespace {

constexpr std::array<std::string_view, 13> kSourceTexts{
    "MainWindow",       "AppMenu",          "AppOpen",         "PopoverWindow", "FsContextMenuAddFiles",
    "FsContextMenuCompress", "FsContextMenuCompressHere", "EmbeddedWebServer", "McpServer", "WatchDirectories",
    "ClipboardMonitor", "DeeplinkAddFiles", "DeeplinkCompressFiles"};

// By source index: whether new files replace the idle list (the main window's
// entry is decided by the drop setting).
constexpr std::array<bool, 13> kReplaces{false, false, false, true, false, true, true,
                                         true,  true,  true,  true, false, true};
// By source index: whether processing starts by itself.
constexpr std::array<bool, 13> kStartsAutomatically{false, false, false, true, false, true, true,
                                                    true,  true,  true,  true, false, true};
// By source index, as bits: popover files.
constexpr unsigned kPopoverSources = 0x1788;

}  // namespace

std::string source_text(const MediaFileSource& source) {
  std::string text(kSourceTexts.at(source.index()));
  if (const auto* main = std::get_if<source::MainWindow>(&source))
    text += main->alt_pressed ? " { alt_pressed: true }" : " { alt_pressed: false }";
  return text;
}

bool replaces_list(const MediaFileSource& source, bool drop_setting_is_replace) {
  if (const auto* main = std::get_if<source::MainWindow>(&source)) return drop_setting_is_replace != main->alt_pressed;
  return kReplaces.at(source.index());
}

bool starts_automatically(const MediaFileSource& source) { return kStartsAutomatically.at(source.index()); }

bool is_popover_source(const MediaFileSource& source) { return (kPopoverSources >> source.index()) & 1U; }

}  // namespace quenlo::features::mf
