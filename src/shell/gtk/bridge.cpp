/*
 * Carries calls between a page's JSON text and the shell. bridge_script() puts a secret token into
 * the script that posts the page's calls; through_bridge() checks that token on the way in and
 * strips it off; read_page_call() turns the rest into a command and its arguments; answer_text()
 * builds the reply. The id that read_page_call() hands out, even with most errors, is JSON text
 * that answer_text() inserts as it stands.
 */
#include "shell/gtk/bridge.hpp"
#include "shell/request_json.hpp"

#include <nlohmann/json.hpp>

#include "codec/value.hpp"

namespace quenlo::shell::gtk {
namespace {

using Json = nlohmann::json;

// The call and its "args" stand around the arguments.
constexpr std::size_t call_levels = 2;

constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const token = '@TOKEN@';
  const handler = window.webkit.messageHandlers.quenlo;
  const answer = (text) => document.dispatchEvent(new CustomEvent('quenlo:answer', { detail: text }));
  const idOf = (text) => {
    try { const id = JSON.parse(text).id; return typeof id === 'number' || typeof id === 'string' ? id : null; }
    catch { return null; }
  };
  document.addEventListener('quenlo:invoke', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    handler.postMessage(token + '\n' + text).then(
      (reply) => answer(String(reply)),
      (error) => answer(JSON.stringify({ id: idOf(text), err: String(error && error.message || error) })));
  });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  const std::string_view mark = "@TOKEN@";
  // The mark stands once in kScript, inside a single-quoted JavaScript string, so the token must
  // hold no quote, backslash or line break.
  script.replace(script.find(mark), mark.size(), token);
  return script;
}

std::optional<std::string_view> through_bridge(std::string_view message, std::string_view token) {
  const auto nl = message.find('\n');
  const std::string_view given = nl == std::string_view::npos ? message : message.substr(0, nl);
  // Compared in full whatever the first difference, so timing tells nothing.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // Differences gather in `diff` by OR, so a later match can't clear an earlier mismatch: "abc"
  // against "abd" leaves 'c' ^ 'd' = 7. Unequal lengths have already set it to 1, which covers a
  // token that is only a prefix of the other.
  for (std::size_t i = 0; i < given.size() && i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  if (diff != 0 || nl == std::string_view::npos) return std::nullopt;
  return message.substr(nl + 1);
}

Result<PageCall> read_page_call(std::string_view text, std::string& id) {
  // Set before the first return, so a reply to unreadable text still has a valid JSON id.
  id = "null";
  RequestFlaws flaws;
  Json call;
  try {
    call = parse_request_json(text, call_levels, flaws);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // The library starts its messages with a bracketed exception name; only the text after "] " is
    // kept.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return fail("invalid request: not JSON: " + std::string(what));
  }
  if (!call.is_object()) return fail("invalid request: expected a JSON object");
  const auto given = call.find("id");
  if (given == call.end()) return fail("invalid request: missing `id`");
  if (!given->is_number_integer() && !given->is_string())
    return fail("invalid request: `id` must be an integer or a string");
  // A string id keeps its quotes and escapes here, and invalid UTF-8 is replaced where dump()
  // would otherwise throw. The flaws are reported only after this, so those errors carry the
  // caller's id.
  id = given->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (flaws.too_deep) return fail("invalid request: " + std::string(codec::recursion_limit_exceeded));
  if (flaws.duplicate_key) return fail("invalid request: duplicate field `" + *flaws.duplicate_key + "`");
  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return fail("invalid request: `cmd` must be a string");
  PageCall out{cmd->get<std::string>(), InvokeBody()};
  if (const auto args = call.find("args"); args != call.end()) {
    if (!args->is_object()) return fail("invalid request: `args` must be an object");
    out.body = InvokeBody::from_json(std::move(*args));
  }
  return out;
}

std::string answer_text(std::string_view id, bool ok, const JsonText& value) {
  std::string text;
  // The fixed text takes at most 14 bytes, with "err", so 16 spares a second allocation.
  text.reserve(id.size() + value.str().size() + 16);
  text.append("{\"id\":").append(id).append(ok ? ",\"ok\":" : ",\"err\":").append(value.str()).append("}");
  return text;
}

}  // namespace quenlo::shell::gtk
