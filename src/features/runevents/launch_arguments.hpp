#pragma once
// A launch's arguments sorted as the desktop of other systems would deliver
// them: file-manager requests, deep links, files to open, or a plain start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::features::runevents {

inline constexpr std::string_view fs_context_menu_option = "--fs-context-menu=";
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

struct FsContextMenuArguments {
  std::string user_data;
  std::vector<std::string> paths;  // absolute paths or file URLs
};

struct LaunchArguments {
  std::optional<FsContextMenuArguments> fs_context_menu{};
  std::vector<std::string> urls{};   // of `scheme`, in order
  std::vector<std::string> files{};  // absolute paths or file URLs, in order
  // Nothing to hand on: the main window comes forward.
  bool plain = false;

  bool operator==(const LaunchArguments&) const = default;
};

// `argv` without the program's name; relative paths are read against `cwd`.
// The program's own options and other applications' URLs are skipped; file
// URLs stay as they are. With --fs-context-menu= every other argument is one
// of its paths.
LaunchArguments sort_launch_arguments(const std::vector<std::string>& argv, std::string_view cwd,
                                      std::string_view scheme);

}  // namespace quenlo::features::runevents
