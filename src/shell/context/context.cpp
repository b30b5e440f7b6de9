/*
 * Compares application contexts by content, following spans and the assets pointer to the bytes
 * behind them, and reads out the version text.
 */
#include "shell/context/context.hpp"

#include <algorithm>

namespace quenlo::shell::context {
namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_assets(const Assets* a, const Assets* b) {
  // Two null sources are equal, one null is not; past this line both pointers can be dereferenced.
  if (!a || !b) return a == b;
  const auto left = a->entries();
  const auto right = b->entries();
  // Entries are compared pairwise in stored order and still compressed, so a different count or
  // order makes the sources unequal.
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_bytes(x.second, y.second);
  });
}

}  // namespace

bool Image::operator==(const Image& other) const {
  return width == other.width && height == other.height && same_bytes(rgba, other.rgba);
}

bool operator==(const ApplicationContext& a, const ApplicationContext& b) {
  // std::span has no operator==, so presence is compared first, which makes *b.app_icon valid
  // whenever a.app_icon holds a value.
  const bool same_app_icon = a.app_icon.has_value() == b.app_icon.has_value() &&
                             (!a.app_icon || same_bytes(*a.app_icon, *b.app_icon));
  return a.settings == b.settings && same_assets(a.assets.get(), b.assets.get()) &&
         a.default_window_icon == b.default_window_icon && same_app_icon && a.tray_icon == b.tray_icon &&
         a.package_info == b.package_info && a.authority == b.authority && a.global_scripts == b.global_scripts;
}

std::string application_version(const ApplicationContext* context) {
  return context ? context->package_info.version.text() : std::string();
}

}  // namespace quenlo::shell::context
