/*
 * Answers questions about where a media file came from and checks the output directory given with
 * it. The source questions are table lookups by the variant's index, so the tables here and the
 * alternatives of MediaFileSource share one order. The directory checks build on each other: the
 * one for a file's parameters calls the one for a directory, which runs the NUL check first.
 */
#include "features/media/media.hpp"

#include "features/media/output_directory.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::mf {

namespace {

// Entry n names alternative n of MediaFileSource; an alternative added or moved there needs the
// same change here and in the tables and bit mask below.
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

std::string_view media_type_name(MediaType type) { return codec::tag_of(type); }

// Only MainWindow carries a value, so only its text gets a suffix.
std::string source_text(const MediaFileSource& source) {
  std::string text(kSourceTexts.at(source.index()));
  if (const auto* main = std::get_if<source::MainWindow>(&source))
    text += main->alt_pressed ? " { alt_pressed: true }" : " { alt_pressed: false }";
  return text;
}

// The inequality acts as an exclusive or: with the setting on replace and Option held, true !=
// true gives false and the files are added. The table's entry 0 is therefore not read.
bool replaces_list(const MediaFileSource& source, bool drop_setting_is_replace) {
  if (const auto* main = std::get_if<source::MainWindow>(&source)) return drop_setting_is_replace != main->alt_pressed;
  return kReplaces.at(source.index());
}

bool starts_automatically(const MediaFileSource& source) { return kStartsAutomatically.at(source.index()); }

// PopoverWindow has index 3, and 0x1788 >> 3 is 753, which is odd, so it belongs;
// FsContextMenuCompress has index 5, and 0x1788 >> 5 is 188, which is even, so it does not.
bool is_popover_source(const MediaFileSource& source) { return (kPopoverSources >> source.index()) & 1U; }

// A C path ends at its first NUL, so such a directory would name another place than the string
// says. SameAsInput holds no path and passes.
Result<void> check_output_directory_nul(const OutputFileDirectoryParams& directory) {
  const auto* custom = std::get_if<file_params::CustomDirectory>(&directory);
  if (custom && utils::holds_nul(custom->directory))
    return fail("output-directory-contains-nul-byte directory=" + custom->directory);
  return {};
}

// An empty directory fails here too, as do "out" and "~/out"; "/tmp/out" passes.
Result<void> check_output_directory(const OutputFileDirectoryParams& directory) {
  TRY(check_output_directory_nul(directory));
  const auto* custom = std::get_if<file_params::CustomDirectory>(&directory);
  if (custom && !custom->directory.starts_with('/'))
    return fail("output-directory-not-absolute directory=" + custom->directory);
  return {};
}

Result<void> check_output_directory(const CurrentFileParams& params) {
  if (params.outputDirectory) return check_output_directory(*params.outputDirectory);
  return {};
}

}  // namespace quenlo::features::mf
