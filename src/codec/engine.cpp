/*
 * Checks values for kind, range and shape without knowing the target types, and words the errors.
 * Refusals are thrown as Failure, and the prepend functions extend its path while it unwinds
 * through records and containers. read_record gets back to typed code through the function
 * pointers in FieldOps. Where an error points depends on Ctx: text sources compute a line and
 * column from byte offsets, TOML uses the position stored in the value, and buffered values and
 * JSON trees give none. to_error makes the final Error.
 */
#include "codec/engine.hpp"

#include <fmt/format.h>
#include <limits>

#include "codec/text.hpp"

namespace quenlo::codec::detail {
namespace {

bool positioned_text(const Ctx& c) {
  return (c.source == Source::JsonText || c.source == Source::Json5Text) && !c.buffered;
}
bool positioned_toml(const Ctx& c) { return c.source == Source::Toml && !c.buffered; }

std::optional<Position> at_offset(const Ctx& c, std::uint32_t offset) {
  if (!positioned_text(c)) return std::nullopt;
  return c.doc->position_of(offset);
}
// Where the reader stands once it has consumed the value.
std::optional<Position> pos_end(const Ctx& c, const Value& v) {
  if (positioned_toml(c)) return v.pos;
  return at_offset(c, v.end);
}
// Where the reader stands when it looks at the value's first byte.
std::optional<Position> pos_begin(const Ctx& c, const Value& v) {
  if (positioned_toml(c)) return v.pos;
  return at_offset(c, v.begin);
}
// A scalar of the wrong type is consumed before it is refused; an array or
// object is refused at its opening bracket.
std::optional<Position> pos_type(const Ctx& c, const Value& v) {
  return v.is_container() ? pos_begin(c, v) : pos_end(c, v);
}
// For text, a duplicate key is reported at the colon offset, not at the key itself; TOML gives the
// position of the key.
std::optional<Position> pos_key(const Ctx& c, const Member& m) {
  if (positioned_toml(c)) return m.key_pos;
  return at_offset(c, m.colon);
}

std::string elements(std::size_t n, std::string_view what) {
  return fmt::format("{} element{}{}", n, n == 1 ? "" : "s", what);
}

[[noreturn]] void raise(std::string message, std::optional<Position> pos) {
  throw Failure{std::move(message), pos, {}, false};
}

// Returns names.size() when nothing matches, so callers must compare before they use the index.
std::size_t find(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return names.size();
}

// Finds the variant that a tag value names. A number is taken as an index only in buffered
// content: with three tags, 2 picks the last one and 3 fails with "expected variant index 0 <= i <
// 3". Outside it, a number is a wrong type.
std::size_t match_tag(const Ctx& c, const Value& tv, std::span<const std::string_view> tags) {
  if (tv.kind == Kind::String) {
    const std::size_t i = find(tags, tv.text);
    if (i == tags.size()) raise(unknown_variant(tv.text, tags), pos_end(c, tv));
    return i;
  }
  if (tv.kind == Kind::UInt && c.buffered) {
    if (tv.u < tags.size()) return static_cast<std::size_t>(tv.u);
    fail_invalid_value(c, tv, fmt::format("variant index 0 <= i < {}", tags.size()));
  }
  fail_invalid_type(c, tv, "variant identifier");
}

}  // namespace

// The position is added to the text only, while ReadError keeps message and position apart.
// rethrow can therefore raise the error again without the position appearing twice.
Error to_error(const Failure& f) {
  std::string text = f.message;
  if (f.position) text += fmt::format(" at line {} column {}", f.position->line, f.position->column);
  return Error::typed(std::move(text),
                      ReadError{.message = f.message, .position = f.position, .path = f.path, .syntax = f.syntax});
}

namespace {
// Adds a dot unless the path is empty or goes on with an index. For member b of element 2 of a,
// the path grows from "b" to "[2].b" to "a[2].b".
void prepend(Failure& f, std::string segment) {
  if (!f.path.empty() && f.path.front() != '[') segment += '.';
  f.path.insert(0, segment);
}
}  // namespace

// Within buffered content no segments are added, so the path ends at the value that was buffered.
void prepend_key(const Ctx& c, Failure& f, std::string_view key) {
  if (!c.buffered) prepend(f, std::string(key));
}

void prepend_index(const Ctx& c, Failure& f, std::size_t index) {
  if (!c.buffered) prepend(f, fmt::format("[{}]", index));
}

// Keeps the position and path found further inside; only an error without a position gets the end
// of v. An Error that holds no ReadError is reduced to its message.
void rethrow(const Ctx& ctx, const Value& v, const Error& e) {
  if (const auto* re = e.find<ReadError>())
    throw Failure{re->message, re->position ? re->position : pos_end(ctx, v), re->path, re->syntax};
  raise(e.message(), pos_end(ctx, v));
}

// Only TOML failures without a position are filled in, so a more exact one from further inside is
// kept.
void place(const Ctx& c, const Value& v, Failure& f) {
  if (!f.position && positioned_toml(c)) f.position = v.pos;
}

std::string unexpected_text(const Ctx& c, const Value& v) {
  switch (v.kind) {
    case Kind::Null: return c.source == Source::Toml ? "unit value" : "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Int: return fmt::format("integer `{}`", v.i);
    case Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Kind::Float:
      return fmt::format("floating point `{}`", c.source == Source::Toml ? display_f64(v.f) : format_f64(v.f));
    case Kind::String: return "string " + utils::debug_quoted(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object:
    case Kind::Datetime: return "map";
  }
  return "unknown";
}

void fail_invalid_type(const Ctx& c, const Value& v, std::string_view expected) {
  raise(fmt::format("invalid type: {}, expected {}", unexpected_text(c, v), expected), pos_type(c, v));
}

// For a value of an acceptable kind whose content does not fit, such as a number out of range.
// Unlike a wrong type, it is reported at the end even for a container.
void fail_invalid_value(const Ctx& c, const Value& v, std::string_view expected) {
  raise(fmt::format("invalid value: {}, expected {}", unexpected_text(c, v), expected), pos_end(c, v));
}

void fail_custom(const Ctx& c, const Value& v, std::string message) { raise(std::move(message), pos_end(c, v)); }

void fail_invalid_length(const Ctx& c, const Value& array, std::size_t found, std::string_view expected) {
  raise(fmt::format("invalid length {}, expected {}", found, expected), pos_end(c, array));
}

bool read_bool(const Ctx& c, const Value& v) {
  if (v.kind != Kind::Bool) fail_invalid_type(c, v, "a boolean");
  return v.boolean;
}

std::string read_string(const Ctx& c, const Value& v) {
  if (v.kind != Kind::String) fail_invalid_type(c, v, "a string");
  return v.text;
}

std::uint64_t read_unsigned(const Ctx& c, const Value& v, std::uint64_t max, std::string_view name) {
  if (v.kind == Kind::UInt) {
    if (v.u > max) fail_invalid_value(c, v, name);
    return v.u;
  }
  if (v.kind == Kind::Int) {
    // The sign is tested before the cast: -1 would turn into the largest 64-bit number and pass
    // when max is that large.
    if (v.i < 0 || static_cast<std::uint64_t>(v.i) > max) fail_invalid_value(c, v, name);
    return static_cast<std::uint64_t>(v.i);
  }
  fail_invalid_type(c, v, name);
}

std::int64_t read_signed(const Ctx& c, const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.kind == Kind::Int) {
    if (v.i < min || v.i > max) fail_invalid_value(c, v, name);
    return v.i;
  }
  if (v.kind == Kind::UInt) {
    // Compared as unsigned, so that a number above the signed range is refused and not wrapped to
    // a negative one. min needs no test, as u cannot lie below zero.
    if (v.u > static_cast<std::uint64_t>(max)) fail_invalid_value(c, v, name);
    return static_cast<std::int64_t>(v.u);
  }
  fail_invalid_type(c, v, name);
}

__int128 read_i128(const Ctx& c, const Value& v, std::string_view name) {
  // Collected members hold no 128-bit integers, so they cannot give one back.
  if (c.buffered) raise("i128 is not supported", std::nullopt);
  if (v.kind == Kind::Int) return v.i;
  if (v.kind == Kind::UInt) return v.u;
  fail_invalid_type(c, v, name);
}

double read_f64(const Ctx& c, const Value& v, std::string_view name) {
  switch (v.kind) {
    case Kind::Float: return v.f;
    // Integers are accepted where a floating point number is wanted. Beyond 2^53 they may be
    // rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::Int: return static_cast<double>(v.i);
    case Kind::UInt: return static_cast<double>(v.u);
    default: fail_invalid_type(c, v, name);
  }
}

float read_f32(const Ctx& c, const Value& v, std::string_view name) {
  switch (v.kind) {
    case Kind::Float: return static_cast<float>(v.f);
    // Converted directly and not by way of double, so the number is rounded only once.
    case Kind::Int: return static_cast<float>(v.i);
    case Kind::UInt: return static_cast<float>(v.u);
    default: fail_invalid_type(c, v, name);
  }
}

// The span borrows the items of v and is valid only as long as v lives and stays unchanged.
std::span<const Value* const> expect_array(const Ctx& c, const Value& v, std::string_view expected) {
  if (v.kind != Kind::Array) fail_invalid_type(c, v, expected);
  return v.items;
}

std::span<const Member> expect_object(const Ctx& c, const Value& v, std::string_view expected) {
  if (v.kind != Kind::Object) fail_invalid_type(c, v, expected);
  return v.members;
}

// Deals with elements left over once used of them have been read; the outcome depends on the
// source. In a buffered sequence of three with two used, the message is "invalid length 3,
// expected 2 elements in sequence". In text it is a syntax error just past the first byte of the
// first surplus element.
void check_surplus(const Ctx& c, const Value& array, std::size_t used) {
  const std::size_t n = array.items.size();
  if (n <= used) return;
  if (c.buffered) raise(fmt::format("invalid length {}, expected {}", n, elements(used, " in sequence")), std::nullopt);
  switch (c.source) {
    case Source::JsonText:
    case Source::Json5Text:
      throw Failure{"trailing characters", at_offset(c, array.items[used]->begin + 1), {}, true};
    case Source::JsonValue:
      raise(fmt::format("invalid length {}, expected fewer elements in array", n), std::nullopt);
    case Source::Toml:
      return;  // the TOML reader leaves surplus elements unread
  }
}

// Fills a record from an object by key or, if the shape allows it, from an array by position.
// object must be the record type that the fields table was made for, since it is passed on as a
// bare pointer.
void read_record(const Ctx& c, const Value& v, const RecordShape& shape, std::span<const FieldOps> fields,
                 void* object) {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size());
    for (const Member& m : v.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != m.key) ++i;
      if (i == fields.size()) continue;  // not ours: skipped with its value
      // Only known fields are checked for duplicates; an unknown key may occur more than once, as
      // it has been skipped above.
      if (seen[i]) raise(fmt::format("duplicate field `{}`", m.key), pos_key(c, m));
      seen[i] = true;
      try {
        fields[i].read(fields[i].field, c, *m.value, object);
      } catch (Failure& f) {
        prepend_key(c, f, m.key);
        throw;
      }
    }
    // Only after all members have been seen is it known what is missing. Fields that are not
    // required get their absent call here, so each field is either read or told that it was
    // absent.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i].required) raise(fmt::format("missing field `{}`", fields[i].key), pos_end(c, v));
      fields[i].absent(fields[i].field, object);
    }
    return;
  }
  if (v.kind == Kind::Array && shape.array_form) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        try {
          fields[i].read(fields[i].field, c, *v.items[i], object);
        } catch (Failure& f) {
          prepend_index(c, f, i);
          throw;
        }
      } else if (fields[i].in_array) {
        fail_invalid_length(c, v, i, fmt::format("{} with {}", shape.expecting, elements(fields.size(), "")));
      } else {
        fields[i].absent(fields[i].field, object);
      }
    }
    check_surplus(c, v, fields.size());
    return;
  }
  fail_invalid_type(c, v, shape.expecting);
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string s = fmt::format("unknown variant `{}`, ", got);
  switch (names.size()) {
    case 0: return s + "there are no variants";
    case 1: return s + fmt::format("expected `{}`", names[0]);
    case 2: return s + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default:
      s += "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", names[i]);
      return s;
  }
}

// Returns the index of the tag and leaves the rest of v in content, which keeps the position of v
// for later errors. The caller should pass an empty content, as members are appended to it.
std::size_t read_tag(const Ctx& c, const Value& v, const TagShape& shape, Value& content) {
  content.pos = v.pos;
  content.begin = v.begin;
  content.end = v.end;
  if (v.kind == Kind::Object) {
    std::optional<std::size_t> chosen;
    content.kind = Kind::Object;
    // The tag may stand anywhere in the object, so the loop runs to the end, both to gather the
    // other members and to notice a second tag.
    for (const Member& m : v.members) {
      if (m.key != shape.key) {
        content.members.push_back(m);
        continue;
      }
      if (chosen) raise(fmt::format("duplicate field `{}`", shape.key), pos_key(c, m));
      chosen = match_tag(c, *m.value, shape.tags);
    }
    if (!chosen) raise(fmt::format("missing field `{}`", shape.key), pos_end(c, v));
    return *chosen;
  }
  if (v.kind == Kind::Array) {
    if (v.items.empty()) raise(fmt::format("missing field `{}`", shape.key), pos_end(c, v));
    content.kind = Kind::Array;
    // The first element is the tag: ["circle", 2] leaves [2]. Only pointers are copied, so content
    // must not outlive the document.
    content.items.assign(v.items.begin() + 1, v.items.end());
    return match_tag(c, *v.items[0], shape.tags);
  }
  fail_invalid_type(c, v, shape.expecting);
}

// Returns the index of the variant and its payload, or null where there is nothing to read. tags
// and payloads must be equally long and in the same order.
std::pair<std::size_t, const Value*> read_external(const Ctx& c, const Value& v, const ExternalShape& shape) {
  const std::size_t n = shape.tags.size();
  if (v.kind == Kind::String) {
    const std::size_t i = find(shape.tags, v.text);
    if (i == n) raise(unknown_variant(v.text, shape.tags), pos_end(c, v));
    // A bare string can only name a variant that carries nothing.
    if (shape.payloads[i] != Payload::Unit)
      raise(fmt::format("invalid type: unit variant, expected {}",
                        shape.payloads[i] == Payload::Newtype ? "newtype variant" : "struct variant"),
            pos_end(c, v));
    return {i, nullptr};
  }
  // This path does not look at payloads and returns null for whatever variant was picked, so
  // by_index suits only shapes whose variants are all units.
  if (v.kind == Kind::UInt && shape.by_index) {
    if (v.u >= n) fail_invalid_value(c, v, fmt::format("variant index 0 <= i < {}", n));
    return {static_cast<std::size_t>(v.u), nullptr};
  }
  if (v.kind == Kind::Object) {
    if (v.members.size() != 1) {
      if (positioned_text(c))
        raise("expected value", at_offset(c, v.members.empty() ? v.end : v.members[0].value->end));
      raise("invalid value: map, expected map with a single key", pos_end(c, v));
    }
    const Member& m = v.members[0];
    const std::size_t i = find(shape.tags, m.key);
    if (i == n)
      raise(unknown_variant(m.key, shape.tags), positioned_toml(c) ? std::optional(m.key_pos) : at_offset(c, m.key_end));
    if (shape.payloads[i] == Payload::Unit) {
      // A unit variant may also be written as an object, but then its value must be null, as in
      // {"dot": null}.
      if (m.value->kind != Kind::Null)
        fail_invalid_type(c, *m.value, c.buffered || c.source == Source::Toml ? "unit variant" : "unit");
      return {i, nullptr};
    }
    return {i, m.value};
  }
  if (positioned_text(c)) raise("expected value", at_offset(c, v.begin + 1));
  fail_invalid_type(c, v, "string or map");
}

// Only TOML gets a position here; for text the error is raised without one.
void fail_untagged(const Ctx& c, const Value& v, std::string_view name) {
  Failure f{fmt::format("data did not match any variant of untagged enum {}", name), std::nullopt, {}, false};
  place(c, v, f);
  throw f;
}

std::string_view key_of(const Member& m) { return m.key; }

void fail_key(const Ctx& c, const Value&, const Member& m, std::string message) {
  raise(std::move(message), positioned_toml(c) ? std::optional(m.key_pos) : at_offset(c, m.key_end));
}

}  // namespace quenlo::codec::detail
