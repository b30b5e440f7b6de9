/*
 * Turns overlay events into what the page receives: an event name and a JSON payload. Two separate
 * helpers bring raw coordinates into range and sort out dragged paths. Nothing here keeps state
 * between calls.
 */
#include "shell/drag_overlay.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quenlo::shell {

std::string_view drag_event_name(DragOverlayEvent::Kind kind) {
  switch (kind) {
    case DragOverlayEvent::Kind::enter: return "drag-enter";
    case DragOverlayEvent::Kind::over: return "drag-over";
    case DragOverlayEvent::Kind::drop: return "drag-drop";
    case DragOverlayEvent::Kind::leave: return "drag-leave";
    case DragOverlayEvent::Kind::error: return {};
  }
  return {};
}

JsonText drag_event_payload(const DragOverlayEvent& event) {
  using Kind = DragOverlayEvent::Kind;
  if (event.kind == Kind::leave || event.kind == Kind::error) return JsonText();
  // ordered_json keeps the order of insertion, where plain json would sort the members by name.
  nlohmann::ordered_json out;
  out["position"] = {{"x", event.position.x}, {"y", event.position.y}};
  if (event.kind == Kind::over) return JsonText::of(out);
  out["paths"] = event.paths;
  if (event.kind == Kind::drop) out["alt_is_pressed"] = event.alt_is_pressed;
  return JsonText::of(out);
}

std::int32_t saturating_i32(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  if (value <= low) return std::numeric_limits<std::int32_t>::min();
  if (value >= high) return std::numeric_limits<std::int32_t>::max();
  // The value is in range by now, so the cast only drops the fraction: 1.9 gives 1 and -1.9 gives
  // -1.
  return static_cast<std::int32_t>(value);
}

bool keeps_dragged_path(std::string_view path, bool skip_temporary_folders) {
  if (path.empty()) return false;
  std::string_view name = path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  // "/home/u/.cache/", its end slash gone, leaves ".cache" and is refused below; "/" leaves an
  // empty name and is kept.
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with('.') || path.starts_with('.')) return false;
  return !(skip_temporary_folders && path.starts_with("/var/folders/"));
}

}  // namespace quenlo::shell
