#pragma once
// What a visibility request does to the panel, decided from what it is now.
#include <cstdint>

#include "features/popover/manager.hpp"

namespace quenlo::features::popover::visibility {

enum class Outcome : std::uint8_t {
  Resize,         // only the size; the state stays
  Show,           // fade in under the item; the state follows the origin
  Hide,           // fade out; the state becomes Hidden
  MoveUnderTray,  // shown again under the item on its screen; the state stays
};

// `shown`: the panel is mapped; `effectively_visible`: and not faded out.
// `same_screen` is asked only for the hide path of a request that compares
// screens (`hide_immediately` false).
template <class SameScreen>
Outcome decide(manager::VisibilityChange change, bool shown, bool effectively_visible, bool hide_immediately,
               SameScreen same_screen) {
  using manager::VisibilityChange;
  bool hide = false;
  switch (change) {
    case VisibilityChange::Visible:
      return effectively_visible ? Outcome::Resize : Outcome::Show;
    case VisibilityChange::Hidden:
      if (!shown) return Outcome::Resize;
      hide = true;
      break;
    case VisibilityChange::Toggled:
      if (!effectively_visible) return Outcome::Show;
      hide = true;
      break;
  }
  if (hide && (hide_immediately || same_screen())) return Outcome::Hide;
  return Outcome::MoveUnderTray;
}

}  // namespace quenlo::features::popover::visibility
