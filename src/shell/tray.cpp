/*
 * Keeps the one tray item's state and handlers under a mutex and passes snapshots to the virtual
 * show() and update(). Shells report back through menu_activated(), clicked(), set_host() and
 * set_rect(). Hooks and handlers run with the mutex released, because they may call members that
 * lock it again. An empty id in the state means that no item exists.
 */
#include "shell/tray.hpp"

#include <array>
#include <fstream>
#include <utility>

#include "shell/app.hpp"

namespace quenlo::shell {

Result<TrayIcon> Tray::load_icon(const std::string& path) const {
  // Without a display nothing is drawn: a readable PNG is all that counts.
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  // A file shorter than eight bytes fails here as unreadable, not as a wrong format.
  if (!in || !in.read(head.data(), head.size())) return fail("tray-icon-unreadable " + path);
  static constexpr std::array<unsigned char, 8> kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The cast matters where char is signed: 0x89 would otherwise compare as a negative number.
  for (std::size_t i = 0; i < kPng.size(); ++i)
    if (static_cast<unsigned char>(head[i]) != kPng[i]) return fail("tray-icon-not-png " + path);
  return TrayIcon{};
}

bool Tray::has_item(std::string_view id) const {
  std::lock_guard lock(mutex_);
  // Without the first test, an empty `id` would match before the build.
  return !state_.id.empty() && state_.id == id;
}

Result<void> Tray::build(std::string id, TrayIcon icon, std::string tooltip, std::vector<TrayMenuEntry> menu,
                         TrayMenuHandler on_menu, TrayClickHandler on_click) {
  if (id.empty()) return fail("tray-id-empty");
  TrayState snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!state_.id.empty()) return fail("tray-exists " + state_.id);
    state_.id = std::move(id);
    state_.tooltip = std::move(tooltip);
    state_.menu = std::move(menu);
    // Shared ownership lets a call in progress keep its handler alive after the lock is released.
    // An empty function still yields a non-null pointer, so callers test both.
    on_menu_ = std::make_shared<const TrayMenuHandler>(std::move(on_menu));
    on_click_ = std::make_shared<const TrayClickHandler>(std::move(on_click));
    snapshot = state_;
  }
  // The state is stored before show() runs, so an override can already call set_host() or
  // set_rect(). A failure clears everything, and build() may then be tried again.
  if (auto shown = show(snapshot, icon); !shown) {
    std::lock_guard lock(mutex_);
    state_ = TrayState{};
    on_menu_.reset();
    on_click_.reset();
    return shown;
  }
  return {};
}

Result<void> Tray::set_tooltip(std::string_view id, std::string tooltip) {
  TrayState snapshot;
  {
    std::lock_guard lock(mutex_);
    if (state_.id.empty() || state_.id != id) return fail("tray-not-found " + std::string(id));
    state_.tooltip = std::move(tooltip);
    // The new text and the count stay even when update() returns an error; only build() rolls
    // back.
    ++state_.updates;
    snapshot = state_;
  }
  return update(snapshot);
}

Result<void> Tray::set_menu(std::string_view id, std::vector<TrayMenuEntry> menu) {
  TrayState snapshot;
  {
    std::lock_guard lock(mutex_);
    if (state_.id.empty() || state_.id != id) return fail("tray-not-found " + std::string(id));
    state_.menu = std::move(menu);
    ++state_.updates;
    snapshot = state_;
  }
  return update(snapshot);
}

TrayState Tray::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// None means either an unknown item or a rectangle not yet reported.
std::optional<TrayRect> Tray::rect(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (state_.id.empty() || state_.id != id) return std::nullopt;
  return state_.rect;
}

// The result tells whether the entry exists, not whether a handler ran.
bool Tray::menu_activated(std::string_view id) {
  std::shared_ptr<const TrayMenuHandler> handler;
  {
    std::lock_guard lock(mutex_);
    bool known = false;
    for (const auto& entry : state_.menu) known = known || entry.id == id;
    if (!known) return false;
    handler = on_menu_;
  }
  // Outside the lock: the handler may rebuild the menu.
  if (handler && *handler) (*handler)(app_, id);
  return true;
}

void Tray::clicked(std::optional<TrayRect> where) {
  std::shared_ptr<const TrayClickHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // A click without a position keeps the last known rectangle, whereas set_rect() can clear it.
    if (where) state_.rect = where;
    handler = on_click_;
  }
  if (handler && *handler) (*handler)(app_);
}

void Tray::set_host(TrayHost host) {
  std::lock_guard lock(mutex_);
  state_.host = host;
}

void Tray::set_rect(std::optional<TrayRect> rect) {
  std::lock_guard lock(mutex_);
  state_.rect = rect;
}

}  // namespace quenlo::shell
