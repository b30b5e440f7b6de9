#pragma once
// The parsed stack records and their JSON form.
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quenlo::stacktrace_parser {

// An instruction or image address. Written as "0x" and lower-case hex.
struct Address {
  std::uint64_t value = 0;
  friend auto operator<=>(const Address&, const Address&) = default;
};

// "0x" followed by the value in lower-case hex without leading zeros.
std::string to_string(Address a);

// Reads an address from text: "0x"/"0X" and hex, otherwise decimal. The error is
// the text of the integer parse failure ("invalid digit found in string", ...).
std::expected<Address, std::string> parse_address(std::string_view text);

// A JSON integer as an address: signed values keep their 64-bit two's complement.
inline Address address_from_i64(std::int64_t v) { return Address{static_cast<std::uint64_t>(v)}; }

struct Frame {
  Frame();
  Frame(const Frame&);
  Frame(Frame&&) noexcept;
  Frame& operator=(const Frame&);
  Frame& operator=(Frame&&) noexcept;
  ~Frame();

  std::optional<std::string> function;
  std::optional<std::string> symbol;
  std::optional<std::string> module;
  std::optional<std::string> package;
  std::optional<std::string> filename;
  std::optional<std::string> abs_path;
  std::optional<std::uint64_t> lineno;
  std::optional<std::uint64_t> colno;
  std::vector<std::string> pre_context;
  std::optional<std::string> context_line;
  std::vector<std::string> post_context;
  std::optional<bool> in_app;
  // Like nlohmann's own object type, the map is declared over the forward-declared json.
  std::map<std::string, nlohmann::json> vars;
  std::optional<Address> image_addr;
  std::optional<Address> instruction_addr;
  std::optional<Address> symbol_addr;
  std::optional<std::string> addr_mode;

  friend bool operator==(const Frame&, const Frame&);
};

struct Stacktrace {
  std::vector<Frame> frames;
  friend bool operator==(const Stacktrace&, const Stacktrace&) = default;
};

// Members without a value (and empty lists and maps) are left out.
void to_json(nlohmann::json& j, const Address& a);
void to_json(nlohmann::json& j, const Frame& f);
void to_json(nlohmann::json& j, const Stacktrace& s);

}  // namespace quenlo::stacktrace_parser
