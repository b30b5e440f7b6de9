/*
 * Sorts a launch's arguments in two passes. The first takes out the program's own options and
 * notes a file-manager request; the second assigns what remains to deep links, files or the
 * request's paths. Two passes are needed because the request option may follow the paths it
 * applies to.
 */
#include "features/runevents/launch_arguments.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/file_uri.hpp"

namespace quenlo::features::runevents {
namespace {

constexpr std::string_view kSchemeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-";

bool is_own_option(std::string_view arg) {
  return arg == "--headless" || arg == "--autostart" || arg == "--" || arg.starts_with("--password-store");
}

// "QUENLO:…" is the scheme too: schemes compare without case.
bool has_scheme(std::string_view arg, std::string_view scheme) {
  // Requires the colon right after the scheme, so "quenlox:a" does not match "quenlo".
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), arg.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::optional<std::string> local_path(std::string_view arg, std::string_view cwd) {
  if (arg.empty()) return std::nullopt;
  // Read where it is opened, which reports one that names no local path.
  if (platform::is_file_uri(arg)) return std::string(arg);
  // Another application's URL names no file of ours.
  if (const auto end = arg.find("://"); end != std::string_view::npos && end > 0 &&
      arg.substr(0, end).find_first_not_of(kSchemeCharacters) == std::string_view::npos)
    return std::nullopt;
  // The path is made absolute by text alone: "../a.mp4" in "/home/u/v" becomes "/home/u/a.mp4",
  // whether or not it exists, and links are not resolved.
  std::filesystem::path path(arg);
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  return path.lexically_normal().string();
}

}  // namespace

LaunchArguments sort_launch_arguments(const std::vector<std::string>& argv, std::string_view cwd,
                                      std::string_view scheme) {
  LaunchArguments sorted;
  // The views point into `argv`, which outlives them.
  std::vector<std::string_view> rest;
  bool options_end = false;
  for (const auto& arg : argv) {
    if (!options_end && arg.starts_with(fs_context_menu_option)) {
      // A repeated option replaces the earlier one, so the last user data wins.
      sorted.fs_context_menu = FsContextMenuArguments{arg.substr(fs_context_menu_option.size()), {}};
    } else if (!options_end && is_own_option(arg)) {
      // After "--" even "--headless" is read as a file name.
      options_end = arg == "--";
    } else {
      rest.push_back(arg);
    }
  }
  for (const auto arg : rest) {
    if (!sorted.fs_context_menu && has_scheme(arg, scheme)) {
      sorted.urls.emplace_back(arg);
      continue;
    }
    auto path = local_path(arg, cwd);
    if (!path) continue;
    (sorted.fs_context_menu ? sorted.fs_context_menu->paths : sorted.files).push_back(std::move(*path));
  }
  // Skipped arguments leave no trace, so a launch with only another application's URL counts as
  // plain.
  sorted.plain = !sorted.fs_context_menu && sorted.urls.empty() && sorted.files.empty();
  return sorted;
}

}  // namespace quenlo::features::runevents
