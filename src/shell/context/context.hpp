#pragma once
// The application context: everything about the application fixed before the
// program runs, in the one record the shell is built with and keeps.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/context/assets.hpp"
#include "shell/context/permissions.hpp"
#include "shell/context/settings.hpp"

namespace quenlo::shell::context {

// Pixels as red, green, blue, alpha, row after row; referenced in place.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
  bool operator==(const Image& other) const;
};

struct ApplicationContext {
  ShellSettings settings;
  std::unique_ptr<const Assets> assets;
  std::optional<Image> default_window_icon;
  std::optional<std::span<const std::uint8_t>> app_icon;
  std::optional<Image> tray_icon;
  PackageIdentity package_info;
  PermissionAuthority authority;
  std::optional<std::vector<std::string>> global_scripts;
};

// Equal settings, identity, icons, authority and scripts, and assets with the
// same entries holding the same bytes.
bool operator==(const ApplicationContext& a, const ApplicationContext& b);

// The package identity's version text; empty without a context.
std::string application_version(const ApplicationContext* context);

}  // namespace quenlo::shell::context
