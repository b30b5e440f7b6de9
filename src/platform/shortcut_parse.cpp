/*
 * Turns texts such as "Ctrl+Shift+A" into a Shortcut and back, using one table of known keys. The
 * table is built at its first use and does not change afterwards. A shortcut keeps its key as an
 * index into that table, so parsing, printing and shortcut_keys agree only because they share its
 * order. Parsing splits at plus signs, folds case, and tries each part as a modifier before trying
 * it as a key.
 */
#include <array>
#include <cctype>
#include <deque>
#include <optional>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace quenlo::platform {

namespace {

struct Named {
  const char* name;
  const char* code;
  std::uint32_t keysym;
};

// Named keys after the letters, digits and function keys (X keysyms).
constexpr std::array<Named, 14> kNamedKeys{{
    {"Space", "Space", 0x0020},       {"Enter", "Enter", 0xff0d},         {"Tab", "Tab", 0xff09},
    {"Escape", "Escape", 0xff1b},     {"Backspace", "Backspace", 0xff08}, {"Delete", "Delete", 0xffff},
    {"Insert", "Insert", 0xff63},     {"Home", "Home", 0xff50},           {"End", "End", 0xff57},
    {"PageUp", "PageUp", 0xff55},     {"PageDown", "PageDown", 0xff56},   {"Up", "ArrowUp", 0xff52},
    {"Down", "ArrowDown", 0xff54},    {"Left", "ArrowLeft", 0xff51},
}};
// Added after the array, so it takes the last index: 26 letters, 10 digits, 24 function keys and
// 14 named keys come first, which makes it 74.
constexpr Named kRight{"Right", "ArrowRight", 0xff53};

struct Table {
  std::deque<std::string> texts;  // stable storage for the views below
  std::vector<ShortcutKey> keys;

  // A deque does not move its elements when it grows at the end, so views of n and c stay valid.
  // In a vector, growth would move the strings and leave earlier views dangling.
  void add(std::string name, std::string code, std::uint32_t keysym) {
    const std::string& n = texts.emplace_back(std::move(name));
    const std::string& c = texts.emplace_back(std::move(code));
    keys.push_back({n, c, keysym});
  }

  Table() {
    // The keysym is that of the lower-case letter, equal to its ASCII code: 'C' gives 'C' - 'A' +
    // 'a' = 0x63.
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string(1, c), std::string("Key") + c, static_cast<std::uint32_t>(c - 'A' + 'a'));
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), std::string("Digit") + c, static_cast<std::uint32_t>(c));
    for (std::uint32_t f = 1; f <= 24; ++f) {
      // Appended, not prefixed: GCC 12 reports a false -Wrestrict for "F" + text.
      std::string name("F");
      name += std::to_string(f);
      // Function-key keysyms are consecutive: F12 gives 0xffbe + 12 - 1 = 0xffc9.
      add(name, name, 0xffbe + f - 1);
    }
    for (const Named& named : kNamedKeys) add(named.name, named.code, named.keysym);
    add(kRight.name, kRight.code, kRight.keysym);
  }
};

const Table& table() {
  static const Table instance;
  return instance;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint32_t> modifier_of(const std::string& token) {
  if (token == "ctrl" || token == "control" || token == "cmdorctrl" || token == "commandorcontrol")
    return kShortcutCtrl;
  if (token == "alt" || token == "option") return kShortcutAlt;
  if (token == "shift") return kShortcutShift;
  if (token == "super" || token == "cmd" || token == "command" || token == "meta") return kShortcutSuper;
  return std::nullopt;
}

std::optional<std::uint32_t> key_of(const std::string& token) {
  const auto& keys = table().keys;
  // Either spelling finds the same index: "up" matches the name and "arrowup" the code.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (token == lower(keys[i].name) || token == lower(keys[i].code)) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

}  // namespace

std::span<const ShortcutKey> shortcut_keys() { return table().keys; }

std::string Shortcut::text() const {
  // Modifiers come out in this fixed order, so "shift+ctrl+a" prints as "Ctrl+Shift+A".
  std::string out;
  if (modifiers & kShortcutCtrl) out += "Ctrl+";
  if (modifiers & kShortcutAlt) out += "Alt+";
  if (modifiers & kShortcutShift) out += "Shift+";
  if (modifiers & kShortcutSuper) out += "Super+";
  const auto keys = shortcut_keys();
  out += key < keys.size() ? keys[key].name : std::string_view("?");
  return out;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  const std::string quoted = "shortcut `" + std::string(text) + "`";
  Shortcut shortcut;
  std::optional<std::uint32_t> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view token = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    // Catches an empty text, "+A" and "Ctrl+". After a trailing plus, start equals text.size(),
    // where substr still returns an empty view instead of throwing.
    if (token.empty()) return fail(quoted + " has an empty part");
    const std::string folded = lower(token);
    if (auto modifier = modifier_of(folded)) {
      // A repeated modifier sets the same bit again and is accepted, unlike a second key.
      shortcut.modifiers |= *modifier;
    } else if (auto found = key_of(folded)) {
      if (key) return fail(quoted + " has more than one key");
      key = found;
    } else {
      return fail(quoted + ": unknown key `" + std::string(token) + "`");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return fail(quoted + " has no key");
  if (shortcut.modifiers == 0) return fail(quoted + " has no modifier");
  shortcut.key = *key;
  return shortcut;
}

}  // namespace quenlo::platform
