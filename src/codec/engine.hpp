#pragma once
// The non-template part of typed reading. The templates in codec.hpp turn a
// description into tables of these calls; the rules and every message live in
// engine.cpp. Failures travel as exceptions inside the codec only; the entry
// points of codec.hpp turn them into Errors.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/value.hpp"

namespace quenlo::codec::detail {

struct Ctx {
  const Document* doc = nullptr;
  Source source = Source::JsonValue;
  // Inside a tagged union the reader works on members it has already
  // collected: such errors carry no position, surplus array elements fail
  // against "N elements in sequence", tags may be given by index and 128-bit
  // integers cannot be read.
  bool buffered = false;

  Ctx as_buffered() const {
    Ctx c = *this;
    c.buffered = true;
    return c;
  }
};

struct Failure {
  std::string message;
  std::optional<Position> position;
  std::string path;     // filled while the failure leaves the containers
  bool syntax = false;  // surplus array items in a text
};
// Puts the key (or the array index) in front of the failure's path; nothing
// inside a union's buffered members.
void prepend_key(const Ctx&, Failure&, std::string_view key);
void prepend_index(const Ctx&, Failure&, std::size_t index);

Error to_error(const Failure& f);
// An Error from a custom reader back into a failure at `v`.
[[noreturn]] void rethrow(const Ctx& ctx, const Value& v, const Error& e);
// Runs `f`, turning a failure into an Error.
template <class F>
auto guarded(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const Failure& failure) {
    return std::unexpected(to_error(failure));
  }
}

// ---- messages at a value
[[noreturn]] void fail_invalid_type(const Ctx&, const Value&, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Ctx&, const Value&, std::string_view expected);
[[noreturn]] void fail_custom(const Ctx&, const Value&, std::string message);
[[noreturn]] void fail_invalid_length(const Ctx&, const Value& array, std::size_t found, std::string_view expected);
std::string unexpected_text(const Ctx&, const Value&);
// TOML places an unplaced failure at the value whose read it escaped from.
void place(const Ctx&, const Value&, Failure&);

// ---- scalars
bool read_bool(const Ctx&, const Value&);
std::string read_string(const Ctx&, const Value&);
std::uint64_t read_unsigned(const Ctx&, const Value&, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const Ctx&, const Value&, std::int64_t min, std::int64_t max, std::string_view name);
__int128 read_i128(const Ctx&, const Value&, std::string_view name);
double read_f64(const Ctx&, const Value&, std::string_view name);
float read_f32(const Ctx&, const Value&, std::string_view name);

// ---- containers
// The array's items, or an invalid-type failure against `expected`.
std::span<const Value* const> expect_array(const Ctx&, const Value&, std::string_view expected);
std::span<const Member> expect_object(const Ctx&, const Value&, std::string_view expected);
// After a fixed-length form took `used` elements: what the source does with more.
void check_surplus(const Ctx&, const Value& array, std::size_t used);

// ---- records
struct FieldOps {
  std::string_view key;
  bool required;        // absent from an object: "missing field"
  bool in_array;        // must be present in the array form
  void (*read)(const void* field, const Ctx&, const Value&, void* object);
  void (*absent)(const void* field, void* object);
  const void* field;
};
struct RecordShape {
  std::string_view expecting;  // "struct X" or "struct variant U::V"
  bool array_form = true;
};
void read_record(const Ctx&, const Value&, const RecordShape&, std::span<const FieldOps>, void* object);

// ---- unions
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);
struct TagShape {
  std::string_view key;
  std::string_view expecting;  // "internally tagged enum X"
  std::span<const std::string_view> tags;
};
// The variant named by the tag; `content` receives the other members (or the
// array's other items) as a node of its own.
std::size_t read_tag(const Ctx&, const Value&, const TagShape&, Value& content);

enum class Payload : std::uint8_t { Unit, Newtype, Struct };
struct ExternalShape {
  std::span<const std::string_view> tags;
  std::span<const Payload> payloads;
  bool by_index = false;  // a bare unsigned integer selects a unit variant by position
};
// The variant and its payload (null for the bare name form).
std::pair<std::size_t, const Value*> read_external(const Ctx&, const Value&, const ExternalShape&);
// No alternative of an untagged union read the value.
[[noreturn]] void fail_untagged(const Ctx&, const Value&, std::string_view name);

// ---- map keys
std::string_view key_of(const Member& m);
[[noreturn]] void fail_key(const Ctx&, const Value& object, const Member& m, std::string message);

}  // namespace quenlo::codec::detail
