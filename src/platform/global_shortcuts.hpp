#pragma once
// System-wide keyboard shortcuts: the text form a user writes ("ctrl+alt+k"),
// its canonical text and stable id, and the service that registers them with
// the desktop and reports their key events.
//
// Syntax: tokens joined by "+", any case; one or more modifiers among Ctrl
// (Control, CmdOrCtrl, CommandOrControl), Alt (Option), Shift and Super (Cmd,
// Command, Meta), and exactly one key: A-Z, 0-9, F1-F24, Space, Enter, Tab,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down,
// Left, Right, or the key's DOM code name (KeyA, Digit1, ArrowUp).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::platform {

enum ShortcutModifier : std::uint32_t {
  kShortcutCtrl = 1U << 0,
  kShortcutAlt = 1U << 1,
  kShortcutShift = 1U << 2,
  kShortcutSuper = 1U << 3,
};

struct ShortcutKey {
  std::string_view name;       // as the canonical text writes it
  std::string_view code;       // the DOM code name, also accepted
  std::uint32_t keysym = 0;    // the X keysym the key produces without Shift
};

// The keys a shortcut may use; an entry's index is part of the shortcut's id,
// so entries are only ever added at the end.
std::span<const ShortcutKey> shortcut_keys();

struct Shortcut {
  std::uint32_t modifiers = 0;  // ShortcutModifier bits, at least one
  std::uint32_t key = 0;        // index into shortcut_keys()

  // "Ctrl+Alt+Shift+Super+" for the modifiers present, then the key's name.
  std::string text() const;
  // The modifier bits shifted left by 16, or'ed with the key's index.
  std::uint32_t id() const { return (modifiers << 16) | key; }
  bool operator==(const Shortcut&) const = default;
};

// An empty token, an unknown key, a second key or no modifier is an error
// naming the text.
Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { pressed, released };

// Called for each key event of a registered shortcut, on the service's own
// thread: it must not block.
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Blocking. A shortcut this service already holds is refused without
  // asking the desktop; one that another program holds is refused too.
  // Unavailable desktops: "global-shortcuts-unavailable " and the reason.
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  // Blocking. A shortcut this service does not hold is an error.
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
  // Stops delivering events and waits until no handler call is running.
  virtual void stop() = 0;
};

}  // namespace quenlo::platform
