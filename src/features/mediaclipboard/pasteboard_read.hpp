#pragma once
// The combined reader of the clipboard: the files it names and its media
// data written to files of their own, as local paths.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {
class Pasteboard;
}

namespace quenlo::features::mediaclipboard {

// A media kind that is written to a file: its MIME type and the extension.
struct PasteboardDataType {
  std::string_view target;
  std::string_view extension;
};
// In search order; a target matches the first entry naming it.
std::span<const PasteboardDataType> pasteboard_data_types();

// The local paths of a text/uri-list, in order: comments, blank lines, URLs
// of other schemes and file URLs that do not decode are left out.
std::vector<std::string> paths_of_uri_list(std::string_view text);
// The same for x-special/gnome-copied-files, whose first line is the
// operation ("copy" or "cut").
std::vector<std::string> paths_of_gnome_copied_files(std::string_view text);

// "pasted-<now_ms>-<item>.<extension>"
std::string pasted_file_name(std::int64_t now_ms, std::size_t item, std::string_view extension);

// One read of the clipboard into `pasted_dir`: the file paths first (a
// uri-list, else the GNOME form), then the data of the first target in the
// owner's order that is a media kind, written as pasted_file_name with item
// 0. A name already taken gets "-2", "-3" … before its extension, so two
// reads in the same millisecond keep both files.
runtime::Task<Result<std::vector<std::string>>> read_pasteboard(std::shared_ptr<shell::Pasteboard> pasteboard,
                                                                std::string pasted_dir, std::int64_t now_ms);

// read_pasteboard into the cache's pasted-items directory, made first (and
// the screenshots directory beside it).
runtime::Task<Result<std::vector<std::string>>> read_paths(std::shared_ptr<shell::Pasteboard> pasteboard,
                                                           std::int64_t now_ms);

}  // namespace quenlo::features::mediaclipboard
