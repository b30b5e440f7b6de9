#pragma once
// The open panels: the configurable one and the one for files and folders
// at once. Each answers the chosen paths, [] when the user cancelled.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::dialog::commands {

struct OpenDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Every field may be missing or null; the switches are false then.
struct OpenDialogOptions {
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
  std::optional<std::vector<OpenDialogFilter>> filters;
};

template <class = void>
auto describe(codec::of<OpenDialogFilter>) {
  return codec::record("OpenDialogFilter", codec::field("name", &OpenDialogFilter::name),
                       codec::field("extensions", &OpenDialogFilter::extensions));
}

template <class = void>
auto describe(codec::of<OpenDialogOptions>) {
  return codec::record("OpenDialogOptions", codec::field("directory", &OpenDialogOptions::directory),
                       codec::field("multiple", &OpenDialogOptions::multiple),
                       codec::field("defaultPath", &OpenDialogOptions::default_path),
                       codec::field("title", &OpenDialogOptions::title),
                       codec::field("filters", &OpenDialogOptions::filters));
}

// The paths as UTF-8 text, every invalid byte sequence replaced by U+FFFD.
std::vector<std::string> paths_to_strings(const std::vector<std::filesystem::path>& paths);

// The panel the options ask for, parented to `window`; refused when a text
// or a list is beyond what a panel can show.
Result<shell::OpenFileDialog> open_dialog_request(const OpenDialogOptions& options, std::string window);

runtime::Task<Result<std::vector<std::string>>> open(std::string window, OpenDialogOptions options,
                                                     std::shared_ptr<shell::Dialogs> dialogs);
runtime::Task<Result<std::vector<std::string>>> pick_files_or_folders(std::string window,
                                                                      std::shared_ptr<shell::Dialogs> dialogs);

}  // namespace quenlo::features::dialog::commands
