/*
 * Gives callers one view of a window whichever variant it holds. Accessors for the common fields
 * go through one visitor, while the two size getters map differently named members onto a first
 * and a second size.
 */
#include "corvane/config/models.hpp"

namespace quenlo::corvane::config::models {

namespace {
template <class F>
decltype(auto) shared(const WindowConfig& w, F&& f) {
  // Both uses of decltype(auto) keep the lambda's return type: a reference stays a reference into
  // the window's own value, not a copy, so it must not outlive the window or a change of its
  // variant.
  return std::visit([&](const auto& v) -> decltype(auto) { return f(v); }, w.value);
}
}  // namespace

const std::string& WindowConfig::label() const {
  return shared(*this, [](const auto& v) -> const std::string& { return v.label; });
}
const std::string& WindowConfig::url() const {
  return shared(*this, [](const auto& v) -> const std::string& { return v.url; });
}
const Color& WindowConfig::color() const {
  return shared(*this, [](const auto& v) -> const Color& { return v.color; });
}
const std::optional<double>& WindowConfig::radius() const {
  return shared(*this, [](const auto& v) -> const std::optional<double>& { return v.radius; });
}
bool WindowConfig::blur_enabled() const {
  return shared(*this, [](const auto& v) { return v.blur_enabled; });
}
Size WindowConfig::first_size() const {
  if (const auto* p = std::get_if<Popover>(&value)) return p->size_empty;
  return std::get<Default>(value).size_default;
}
Size WindowConfig::second_size() const {
  if (const auto* p = std::get_if<Popover>(&value)) return p->size_with_content;
  return std::get<Default>(value).size_min;
}

}  // namespace quenlo::corvane::config::models
