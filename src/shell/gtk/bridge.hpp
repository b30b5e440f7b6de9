#pragma once
// The pages' IPC bridge. The page and the bridge share only the page's
// document and speak in DOM events whose `detail` is JSON text:
//   the page sends   "quenlo:invoke"  {"id":1,"cmd":"feature_x","args":{...}}
//   and hears        "quenlo:answer"  {"id":1,"ok":<value>} or {"id":1,"err":"<text>"}
//                    "quenlo:event"   {"event":"<name>","payload":<value>}
// (the lines of the socket's protocol; webui/ipc.js wraps them as
// invoke() and listen()). The bridge itself is a script of a world of its own,
// in the top frame of our pages only, that posts what the page sends to the
// "quenlo" message handler with its secret; the shell refuses every message
// without it (posted by a page's own scripts or a frame) and every message
// from a view whose main frame shows no page of ours.
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "shell/ipc.hpp"

namespace quenlo::shell::gtk {

// The most a page may send in one message, in bytes.
inline constexpr std::size_t max_page_message_bytes = 16u << 20;

inline constexpr const char* kBridgeWorld = "quenlo-bridge";
inline constexpr const char* kHandlerName = "quenlo";
// The body of the function that hands event lines (its argument `lines`, one
// text of them a line) to the page, run in the bridge's world.
inline constexpr std::string_view kDeliverBody =
    "for (const line of lines.split('\\n')) document.dispatchEvent(new CustomEvent('quenlo:event', { detail: line }));";

// The bridge's script, knowing `token`, a secret of letters and digits.
std::string bridge_script(std::string_view token);

// The page's text when `message` came through the bridge holding `token`.
std::optional<std::string_view> through_bridge(std::string_view message, std::string_view token);

struct PageCall {
  std::string cmd;
  InvokeBody body;
};
// Reads a call; `id` becomes its id as JSON text ("null" while unknown).
// Errors are the socket's "invalid request: ..." texts.
Result<PageCall> read_page_call(std::string_view text, std::string& id);

// {"id":<id>,"ok":<value>} or {"id":<id>,"err":<text>}.
std::string answer_text(std::string_view id, bool ok, const JsonText& value);

}  // namespace quenlo::shell::gtk
