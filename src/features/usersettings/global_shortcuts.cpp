/*
 * Keeps three things in step for each action: the shortcut held by the desktop service, the
 * runtime state that remembers it, and the stored setting. A set command and the start-up
 * registration both gather their inputs into ShortcutParts, take the action's mutex, parse the
 * text and go through update_global_shortcut. That function changes the runtime state only after
 * the desktop service has accepted the change. A set command writes the setting last, while
 * start-up only reads it.
 */
#include "features/usersettings/global_shortcuts.hpp"

#include <utility>

#include "platform/global_shortcuts.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::usersettings {

namespace {

// What the set command and the start-up registration need of one action.
struct ShortcutParts {
  // Not owned; the app must outlive a task that carries these parts.
  shell::App* app;
  storage::Storage storage;
  shortcut::RuntimeCell state;
  // Shared between copies of the parts, so a set and the start-up registration of one action lock
  // the same mutex.
  std::shared_ptr<runtime::AsyncMutex> updating;
  // Points at one of the constexpr actions in shortcut_actions, which live as long as the program.
  const ShortcutAction* action;
};

// A template, so it accepts any member that has these four fields. The result is a copy, and tasks
// built from it need no reference to the member.
template <class Member>
ShortcutParts parts_of(const Member& member, const ShortcutAction& action) {
  return ShortcutParts{member.app, member.storage, member.state, member.updating, &action};
}

// Registers (`on`) or unregisters the shortcut written as `text`, on the
// blocking pool: the service waits for the desktop's answer.
runtime::Task<Result<void>> switch_shortcut(std::shared_ptr<platform::GlobalShortcuts> shortcuts, std::string text,
                                            bool on) {
  // Refuses before a job is queued. Callers replace the runtime state only after success, so it
  // keeps its old value.
  if (!shortcuts) co_return fail("global-shortcuts-unavailable no global-shortcut service is registered");
  // The job owns copies of the pointer and the text, which keeps both alive while it runs on
  // another thread.
  auto job = [shortcuts, text, on]() -> Result<void> {
    const platform::Shortcut parsed = TRY(platform::parse_shortcut(text));
    return on ? shortcuts->register_shortcut(parsed) : shortcuts->unregister_shortcut(parsed);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<Result<std::optional<std::string>>> set_steps(ShortcutParts parts, std::optional<std::string> text) {
  // Held until this coroutine ends, across every await, so another set of the same action cannot
  // slip in between the registration and the write to storage.
  runtime::AsyncMutex::Guard held = co_await parts.updating->lock();
  std::optional<RegisteredShortcut> next;
  if (text) {
    const std::string_view trimmed = utils::trim_unicode_whitespace(*text);
    if (!trimmed.empty()) {
      // Text that does not parse ends the call here, before anything is registered or stored. An
      // input of three spaces never gets this far: it trims to nothing, next stays empty, and the
      // steps below clear the shortcut.
      CO_TRY(RegisteredShortcut parsed, parse_registered_shortcut(trimmed, parts.action->parse_id));
      next = std::move(parsed);
    }
  }
  // Comes before the write, so a shortcut the desktop refuses is never stored.
  CO_TRY_VOID(co_await service::update_global_shortcut(global_shortcuts_of(*parts.app), parts.state, next,
                                                       std::string(parts.action->register_id),
                                                       std::string(parts.action->unregister_id)));
  // Stays empty when the shortcut is cleared, and that empty value is both written and answered.
  // Otherwise it takes the parser's canonical text, not the user's spelling.
  settings::Text stored;
  if (next) stored = next->text;
  CO_TRY_VOID(co_await parts.storage.set(*parts.action->setting, stored));
  co_return stored;
}

runtime::Task<Result<std::optional<std::string>>> set_shortcut(ShortcutParts parts, std::optional<std::string> text) {
  // Passes a copy of parts, because the app and the action are needed again for the report.
  Result<std::optional<std::string>> done = co_await set_steps(parts, std::move(text));
  if (!done) parts.app->report_error(parts.action->update_id, done.error());
  co_return done;
}

// Expects the caller to hold the action's mutex, since it ends in an update of the runtime state.
runtime::Task<Result<void>> register_stored(ShortcutParts parts) {
  // Unset, null and unreadable alike mean none; the stored text is not trimmed.
  const settings::Text stored = co_await parts.storage.get(*parts.action->setting);
  if (!stored) co_return Result<void>{};
  CO_TRY(RegisteredShortcut parsed, parse_registered_shortcut(*stored, parts.action->parse_id));
  std::optional<RegisteredShortcut> next(std::move(parsed));
  co_return co_await service::update_global_shortcut(global_shortcuts_of(*parts.app), parts.state, next,
                                                     std::string(parts.action->register_id),
                                                     std::string(parts.action->unregister_id));
}

runtime::Task<void> init_shortcut(ShortcutParts parts) {
  // A set that arrives during start-up waits here for its turn and then finds the stored shortcut
  // as the old one to replace.
  runtime::AsyncMutex::Guard held = co_await parts.updating->lock();
  Result<void> done = co_await register_stored(parts);
  // The error ends here: the task has no result, so a failed registration does not reach whoever
  // awaits the start-up.
  if (!done) parts.app->report_error(parts.action->init_id, done.error());
}

}  // namespace

// Keeps the text for display, storage and later parsing, and the id for comparison: two spellings
// of the same keys differ in text but share an id.
Result<RegisteredShortcut> parse_registered_shortcut(std::string_view text, std::string_view parse_id) {
  const platform::Shortcut parsed = TRY_CTX(platform::parse_shortcut(text), parse_id);
  return RegisteredShortcut{parsed.text(), parsed.id()};
}

std::shared_ptr<platform::GlobalShortcuts> global_shortcuts_of(const shell::App& app) {
  return app.state().try_get<platform::GlobalShortcuts>();
}

namespace service {

// The state is read at the start and replaced after awaits, so the caller must hold the action's
// mutex; otherwise two updates could both start from the same old shortcut.
runtime::Task<Result<void>> update_global_shortcut(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                                                   shortcut::RuntimeCell state,
                                                   std::optional<RegisteredShortcut> next,
                                                   std::string register_id, std::string unregister_id) {
  const std::optional<RegisteredShortcut> old = state.get();
  if (!old && !next) co_return Result<void>{};
  if (!old) {
    CO_TRY_VOID_CTX(co_await switch_shortcut(shortcuts, next->text, true), register_id);
    state.replace(next);
    co_return Result<void>{};
  }
  // The state is emptied only once the desktop has let the old shortcut go. After a failure it
  // still names the old one, so a later clear can try again.
  if (!next) {
    CO_TRY_VOID_CTX(co_await switch_shortcut(shortcuts, old->text, false), unregister_id);
    state.replace(std::nullopt);
    co_return Result<void>{};
  }
  // Compared by id, because registering keys that are already held is needless. No call to the
  // desktop is made on this path.
  if (old->id == next->id) {
    // The same keys written another way: only the text changes.
    if (old->text != next->text) state.replace(next);
    co_return Result<void>{};
  }
  CO_TRY_VOID_CTX(co_await switch_shortcut(shortcuts, next->text, true), register_id);
  // Kept as a value where the other steps return early, because a failure here still has the new
  // shortcut to undo. Going from A to B, B is registered and A is released; if A cannot be
  // released, B is unregistered, the state still says A, and the call fails.
  Result<void> released = with_context(co_await switch_shortcut(shortcuts, old->text, false), unregister_id);
  if (released) {
    state.replace(next);
    co_return Result<void>{};
  }
  // Both would be held otherwise: the new one goes again, the old one stays.
  Result<void> rolled_back = with_context(co_await switch_shortcut(shortcuts, next->text, false), unregister_id);
  // The failed release leads the message, and a failed rollback is appended to it, so neither
  // error hides the other.
  std::string message = "usersettings-global-shortcut-update-unregister-old-error: " + released.error().render();
  if (!rolled_back) message += "; rollback-error: " + rolled_back.error().render();
  co_return fail(std::move(message));
}

// Returns the task of init_shortcut directly; the parts are copied out of the member first.
runtime::Task<void> Service::init_show_main_window_shortcut() const {
  return init_shortcut(parts_of(show_main_window_shortcut_, shortcut_actions::show_main_window));
}
runtime::Task<void> Service::init_show_popover_shortcut() const {
  return init_shortcut(parts_of(show_popover_shortcut_, shortcut_actions::show_popover));
}
runtime::Task<void> Service::init_toggle_main_window_always_on_top_shortcut() const {
  return init_shortcut(
      parts_of(toggle_main_window_always_on_top_shortcut_, shortcut_actions::toggle_main_window_always_on_top));
}

}  // namespace service

namespace commands {

// A coroutine, so its frame owns the store pointer until the read is done. The optional that was
// read becomes a successful Result.
runtime::Task<Result<std::optional<std::string>>> get_show_main_window_shortcut(StorePtr store) {
  co_return co_await store->get(settings::show_main_window_shortcut);
}
runtime::Task<Result<std::optional<std::string>>> get_show_popover_shortcut(StorePtr store) {
  co_return co_await store->get(settings::show_popover_shortcut);
}
runtime::Task<Result<std::optional<std::string>>> get_toggle_main_window_always_on_top_shortcut(StorePtr store) {
  co_return co_await store->get(settings::toggle_main_window_always_on_top_shortcut);
}

// Needs the service, not just the store, because the runtime state and the mutex come from its
// member. The text goes on untrimmed; set_steps trims it.
runtime::Task<Result<std::optional<std::string>>> set_show_main_window_shortcut(std::optional<std::string> shortcut,
                                                                                ServicePtr service) {
  return set_shortcut(parts_of(service->show_main_window_shortcut(), shortcut_actions::show_main_window),
                      std::move(shortcut));
}
runtime::Task<Result<std::optional<std::string>>> set_show_popover_shortcut(std::optional<std::string> shortcut,
                                                                            ServicePtr service) {
  return set_shortcut(parts_of(service->show_popover_shortcut(), shortcut_actions::show_popover), std::move(shortcut));
}
runtime::Task<Result<std::optional<std::string>>> set_toggle_main_window_always_on_top_shortcut(
    std::optional<std::string> shortcut, ServicePtr service) {
  return set_shortcut(parts_of(service->toggle_main_window_always_on_top_shortcut(),
                               shortcut_actions::toggle_main_window_always_on_top),
                      std::move(shortcut));
}

}  // namespace commands

}  // namespace quenlo::features::usersettings
