/*
 * Turns addresses into text and back, and stack records into JSON. A stack trace is written frame
 * by frame, and a frame's optional members go through one helper that skips those without a value.
 * Addresses reach JSON through their text form, so they appear as hex strings while line and
 * column stay numbers. Nothing here keeps state between calls.
 */
#include "stacktrace_parser/core.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace quenlo::stacktrace_parser {

// Defaulted here and not in the header, where the json type held by vars is only forward-declared
// and thus incomplete.
Frame::Frame() = default;
Frame::Frame(const Frame&) = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(const Frame&) = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

// Spelled out by hand, so a member added to Frame must be added here too or it is ignored when
// comparing.
bool operator==(const Frame& a, const Frame& b) {
  return a.function == b.function && a.symbol == b.symbol && a.module == b.module && a.package == b.package &&
         a.filename == b.filename && a.abs_path == b.abs_path && a.lineno == b.lineno && a.colno == b.colno &&
         a.pre_context == b.pre_context && a.context_line == b.context_line && a.post_context == b.post_context &&
         a.in_app == b.in_app && a.vars == b.vars && a.image_addr == b.image_addr &&
         a.instruction_addr == b.instruction_addr && a.symbol_addr == b.symbol_addr && a.addr_mode == b.addr_mode;
}

std::string to_string(Address a) {
  // 64 bits need at most 16 hex digits, so to_chars cannot run out of room. No terminator is
  // needed, as the string is built from a pointer range.
  char buf[2 + 16];
  buf[0] = '0';
  buf[1] = 'x';
  auto r = std::to_chars(buf + 2, buf + sizeof buf, a.value, 16);
  return std::string(buf, r.ptr);
}

std::expected<Address, std::string> parse_address(std::string_view text) {
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // The messages and the optional "+" follow the usual unsigned integer reader.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // The sign is looked for after the prefix, so "0x+1f" reads as 31, while a lone "+" is an
  // invalid digit and not an empty string.
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::unexpected("invalid digit found in string");
    // Checks before multiplying, so v never wraps. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6; the limit is 1844674407370955160, so it fails. With a final 5
    // the limit equals v and it passes.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::unexpected("number too large to fit in target type");
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return Address{v};
}

void to_json(nlohmann::json& j, const Address& a) { j = to_string(a); }

namespace {
template <class T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  // Tests presence, not the value: a stored false or 0 is still written.
  if (v) j[key] = *v;
}
}  // namespace

void to_json(nlohmann::json& j, const Frame& f) {
  // Makes a frame with nothing set come out as {} and not null.
  j = nlohmann::json::object();
  put(j, "function", f.function);
  put(j, "symbol", f.symbol);
  put(j, "module", f.module);
  put(j, "package", f.package);
  put(j, "filename", f.filename);
  put(j, "abs_path", f.abs_path);
  put(j, "lineno", f.lineno);
  put(j, "colno", f.colno);
  if (!f.pre_context.empty()) j["pre_context"] = f.pre_context;
  put(j, "context_line", f.context_line);
  if (!f.post_context.empty()) j["post_context"] = f.post_context;
  put(j, "in_app", f.in_app);
  if (!f.vars.empty()) j["vars"] = f.vars;
  put(j, "image_addr", f.image_addr);
  put(j, "instruction_addr", f.instruction_addr);
  put(j, "symbol_addr", f.symbol_addr);
  put(j, "addr_mode", f.addr_mode);
}

void to_json(nlohmann::json& j, const Stacktrace& s) {
  j = nlohmann::json::object();
  j["frames"] = nlohmann::json::array();
  for (const Frame& f : s.frames) j["frames"].push_back(f);
}

}  // namespace quenlo::stacktrace_parser
