/*
 * Answers the web UI's calls to the shell itself. dispatch asks the context's authority for a
 * grant, finds the command in kHandlers and hands its handler a Call, through which arguments are
 * read and the reply is sent. Page listeners live in a map behind a mutex, keyed by the id that
 * event_listen replies with and event_unlisten takes back.
 */
#include "shell/facilities.hpp"

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/context/context.hpp"
#include "shell/context/permissions.hpp"

namespace quenlo::shell {
namespace {

// Holds references, among them one to dispatch's own `call`, so a handler must not keep it past
// its return.
struct Call {
  App& app;
  FacilityCalls& calls;
  const Invoke& invoke;
  const context::CommandGrant& grant;

  // Null both when the key is missing and when the body is not a JSON object; otherwise it points
  // into the call's body.
  const nlohmann::json* arg(std::string_view key) const {
    if (!invoke.body.is_json() || !invoke.body.json().is_object()) return nullptr;
    const auto it = invoke.body.json().find(key);
    return it == invoke.body.json().end() ? nullptr : &*it;
  }
  // A value of another type counts as missing, so handlers need only one check.
  std::optional<std::string> string_arg(std::string_view key) const {
    const auto* value = arg(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  void refuse(const std::string& text) const { invoke.reply.err(text); }
  void invalid(std::string_view key) const {
    refuse("invalid args `" + std::string(key) + "` for command `" + invoke.cmd + "`");
  }
  void ok(const nlohmann::json& value) const { invoke.reply.ok(JsonText::of(value)); }
  void answer(const Result<void>& done) const {
    if (done) {
      ok(nullptr);
    } else {
      refuse(done.error().render());
    }
  }
  // Runs `operation` on the window the call names with "label", else on the
  // caller's own.
  void on_window(Result<void> (Window::*operation)()) const {
    const std::string label = string_arg("label").value_or(invoke.window);
    const auto w = app.get_window(label);
    if (!w) return refuse("window-not-found " + label);
    answer(((*w).*operation)());
  }
};

void app_name(const Call& c) { c.ok(c.app.context()->package_info.name); }

void app_version(const Call& c) { c.ok(c.app.context()->package_info.version.text()); }

void event_listen(const Call& c) {
  const auto event = c.string_arg("event");
  if (!event || event->empty()) return c.invalid("event");
  c.ok(c.calls.add_page_listener(c.invoke.window, *event));
}

void event_unlisten(const Call& c) {
  const auto* id = c.arg("eventId");
  if (!c.string_arg("event")) return c.invalid("event");
  // A negative, fractional or text id is refused here, before get could convert it.
  if (!id || !id->is_number_unsigned()) return c.invalid("eventId");
  c.calls.remove_page_listener(c.invoke.window, id->get<std::uint64_t>());
  // An unknown id, or one of another window, removes nothing and is still answered with null.
  c.ok(nullptr);
}

void opener_open_url(const Call& c) {
  const auto url = c.string_arg("url");
  if (!url) return c.invalid("url");
  const auto& scopes = c.app.context()->authority.command_scopes();
  // A grant without a scope id ends at end(), as does an id with no scope stored, so no URL is
  // admitted without an allow list.
  const auto scope = c.grant.scope_id ? scopes.find(*c.grant.scope_id) : scopes.end();
  if (scope == scopes.end() || !context::url_admitted(*url, scope->second.allow))
    return c.refuse("opener-url-not-allowed " + *url);
  // The other systems' settings panes are allowed and have nothing to open here.
  if (url->starts_with("x-apple.") || url->starts_with("ms-settings:"))
    return c.refuse("opener-no-handler " + *url);
  c.answer(c.app.open_url(*url));
}

void window_close(const Call& c) { c.on_window(&Window::close); }

void window_minimize(const Call& c) { c.on_window(&Window::minimize); }

void window_show(const Call& c) { c.on_window(&Window::show); }

void window_set_focus(const Call& c) { c.on_window(&Window::set_focus); }

// A new operation needs a row here: a granted command without one gets the not-found reply.
constexpr std::pair<std::string_view, void (*)(const Call&)> kHandlers[] = {
    {"app|name", app_name},
    {"app|version", app_version},
    {"event|listen", event_listen},
    {"event|unlisten", event_unlisten},
    {"opener|open_url", opener_open_url},
    {"window|close", window_close},
    {"window|minimize", window_minimize},
    {"window|show", window_show},
    {"window|set_focus", window_set_focus},
};

}  // namespace

void FacilityCalls::dispatch(App& app, Invoke call) {
  const context::ApplicationContext* ctx = app.context();
  const std::string refused = "Command " + call.cmd + " not allowed by ACL";
  // Without a context there is no authority to ask, so every call is refused.
  if (!ctx) {
    call.reply.err(refused);
    return;
  }
  // Our pages alone reach the bridge, so every call comes from the local origin.
  auto grant = ctx->authority.check(call.cmd, {.window = call.window, .webview = call.window});
  // The grant is checked before the table is searched, so a refusal does not depend on whether a
  // handler exists.
  if (!grant) {
    call.reply.err(grant.error().message());
    return;
  }
  for (const auto& [key, handler] : kHandlers) {
    if (key != call.cmd) continue;
    handler(Call{app, *this, call, **grant});
    return;
  }
  call.reply.err(command_not_found(call.cmd));
}

std::size_t FacilityCalls::page_listener_count(std::string_view window, std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, l] : listeners_) n += l.window == window && l.event == event;
  return n;
}

std::uint64_t FacilityCalls::add_page_listener(std::string window, std::string event) {
  std::lock_guard lock(mutex_);
  // The counter only rises, and under the lock, so ids are not reused and a late unlisten cannot
  // hit a newer listener.
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, PageListener{std::move(window), std::move(event)});
  return id;
}

void FacilityCalls::remove_page_listener(std::string_view window, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A page ends only its own listeners.
  if (const auto it = listeners_.find(id); it != listeners_.end() && it->second.window == window) listeners_.erase(it);
}

}  // namespace quenlo::shell
