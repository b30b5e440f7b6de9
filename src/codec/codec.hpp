#pragma once
// The strict record codec: each type is described once, as a table next to
// its declaration, and that table drives reading (JSON text, TOML text, JSON
// values, parsed trees), writing (JSON text in declaration or sorted key
// order, JSON values) and every message.
//
//   struct MenuItemConfig { std::string id; std::optional<std::string> keyboard; };
//   template <class = void>
//   auto describe(codec::of<MenuItemConfig>) {
//     return codec::record("MenuItemConfig",
//                          codec::field("id", &MenuItemConfig::id),
//                          codec::field("keyboard", &MenuItemConfig::keyboard));
//   }
//   auto item = codec::read_json<MenuItemConfig>(text);   // Result<MenuItemConfig>
//   std::string out = codec::to_json_text(*item);
//
// `describe` is found by argument-dependent lookup, so it lives in the
// record's own namespace. It is a template so that its table is compiled
// only where a value of the type is read or written, not in every file that
// includes the header. Descriptions of the kinds below:
//   record(name, fields...)                  an object (or an array of the values in field order)
//   tagged(key, name, variant<A>(tag)...)    std::variant<A...> as an object holding its tag
//   external(name, variant<A>(tag)...)      std::variant<A...> as "tag" or {"tag": payload}
//   untagged<A...>(name)                     std::variant<A...> as the first alternative that reads
//   enumeration<E>(names...)                 an enum class as one of its names (or its index)
//     .without_index()                       ... as a name or {"name": null} only
//     .names_only(expected)                  ... as a name only
//   transparent(&T::member)                  a wrapper read and written as its one member
//   field(...).omitted_when_empty()          an empty std::optional or container left out of written objects
//   custom<T>(reader, writer)                hand-written
// A variant whose alternative is a record may leave out its tag: the tag is
// then the record's name. tag_of(value) gives the text that names a union's
// alternative or an enumeration's value.
//
// Every field's type must have a form: a description, a built-in type or a
// container of those. A field whose type has none does not compile (where a
// record is read or written), unless it is read with .with(reader, writer).
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/engine.hpp"
#include "codec/value.hpp"
#include "codec/writer.hpp"

namespace quenlo::codec {

using i128 = __int128;

template <class T>
struct of {
  using type = T;
};
void describe() = delete;  // descriptions are found by argument-dependent lookup

template <class T>
concept Described = requires { describe(of<T>{}); };

// The type's description, made once.
template <class T>
const auto& description() {
  static const auto d = describe(of<T>{});
  return d;
}

// A map that keeps its keys in insertion order; a later duplicate replaces the
// value in place.
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> entries;

  V& operator[](std::string_view key) {
    for (auto& [k, v] : entries)
      if (k == key) return v;
    return entries.emplace_back(std::string(key), V{}).second;
  }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  std::size_t size() const { return entries.size(); }
  bool operator==(const OrderedMap&) const = default;
};

// What a custom reader sees: one value of the tree, read under the same rules.
class Input {
 public:
  Input(const detail::Ctx& ctx, const Value& value) : ctx_(&ctx), value_(&value) {}
  const Value& value() const { return *value_; }
  Kind kind() const { return value_->kind; }
  // Where the tree came from: e.g. a JSON5 text, whose numbers are all floats.
  Source source() const { return ctx_->source; }
  // Reads the value as another described or built-in type.
  template <class T>
  Result<T> as() const;
  // "invalid type: <found>, expected <expected>"
  std::unexpected<Error> invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>"
  std::unexpected<Error> invalid_value(std::string_view expected) const;
  // Any other message, positioned at the value. (A plain `fail("...")` works too.)
  std::unexpected<Error> error(std::string message) const;

 private:
  const detail::Ctx* ctx_;
  const Value* value_;
};

namespace detail {
template <class T>
struct unwrap_optional {
  using type = T;
  static constexpr bool is_optional = false;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
  static constexpr bool is_optional = true;
};
}  // namespace detail

// ---------------------------------------------------------------- fields

enum class Presence : std::uint8_t {
  Required,   // "missing field" when absent
  Optional,   // std::optional member: absent (or null) leaves it empty
  Defaulted,  // absent: the default value, also in the array form
};

namespace detail {
template <class T>
constexpr bool has_codec();
template <class T>
constexpr bool is_record();
}  // namespace detail

// `Custom`: read and written by the hand-written functions of .with().
template <class C, class M, bool Custom = false>
struct Field {
  using object_type = C;
  using member_type = M;
  using value_type = typename detail::unwrap_optional<M>::type;  // what custom readers produce

  Field(std::string_view k, M C::*m, Presence p) : key(k), member(m), presence(p) {}

  std::string_view key;
  M C::*member;
  Presence presence = Presence::Required;
  bool omit_when_empty = false;
  std::string_view type_name;  // the type as messages name it, e.g. "usize"
  Result<value_type> (*reader)(const Input&) = nullptr;
  void (*writer)(Writer&, const value_type&) = nullptr;
  std::shared_ptr<const M> fallback;

  // Names the scalar type in messages ("usize" for a machine-word field).
  Field named(std::string_view name) const {
    Field f = *this;
    f.type_name = name;
    return f;
  }
  // Leaves an empty std::optional member (instead of null) or an empty
  // container out of written objects.
  Field omitted_when_empty() const {
    static_assert(detail::unwrap_optional<M>::is_optional || requires(const M& m) { m.empty(); },
                  "only a std::optional or a container member can be left out");
    Field f = *this;
    f.omit_when_empty = true;
    return f;
  }
  // Reads and writes the member's value with hand-written functions.
  Field<C, M, true> with(Result<value_type> (*read)(const Input&), void (*write)(Writer&, const value_type&)) const {
    Field<C, M, true> f{key, member, presence};
    f.omit_when_empty = omit_when_empty;
    f.type_name = type_name;
    f.fallback = fallback;
    f.reader = read;
    f.writer = write;
    return f;
  }

  void read(const detail::Ctx& c, const Value& v, C& object) const;
  void absent(C& object) const {
    if (presence == Presence::Optional) {
      if constexpr (detail::unwrap_optional<M>::is_optional) object.*member = std::nullopt;
    } else {
      object.*member = fallback ? *fallback : M{};
    }
  }
  void write(Writer& w, const C& object) const;
};

// A member under its key; required unless it is a std::optional.
template <class C, class M>
Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, detail::unwrap_optional<M>::is_optional ? Presence::Optional : Presence::Required};
}
// A std::optional member: absent or null leaves it empty.
template <class C, class M>
Field<C, M> optional(std::string_view key, M C::*member) {
  static_assert(detail::unwrap_optional<M>::is_optional, "codec::optional needs a std::optional member");
  return {key, member, Presence::Optional};
}
// A member that takes `fallback` (or its type's default) when absent.
template <class C, class M>
Field<C, M> defaulted(std::string_view key, M C::*member, M fallback = M{}) {
  Field<C, M> f{key, member, Presence::Defaulted};
  f.fallback = std::make_shared<const M>(std::move(fallback));
  return f;
}

// ---------------------------------------------------------------- descriptions

enum class Shape : std::uint8_t { Record, Tagged, External, Untagged, Enumeration, Transparent, Custom };

template <class T, class... F>
struct RecordDesc {
  static constexpr Shape shape = Shape::Record;
  using type = T;
  std::string_view name;
  std::tuple<F...> fields;
  bool array_form = true;

  // Refuses the array form (an array is then an invalid type).
  RecordDesc without_array_form() const {
    RecordDesc d = *this;
    d.array_form = false;
    return d;
  }
};

template <class F>
concept IsField = requires { typename F::object_type; typename F::member_type; };

template <class F1, class... Fs>
  requires IsField<F1>
RecordDesc<typename F1::object_type, F1, Fs...> record(std::string_view name, F1 first, Fs... rest) {
  return {name, {std::move(first), std::move(rest)...}, true};
}
template <class T, class... Fs>
  requires(!IsField<T>)
RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, {std::move(fields)...}, true};
}

template <class A>
struct VariantDesc {
  using type = A;
  std::string_view tag;   // the text in the document
  std::string_view name;  // the variant's name in messages; empty: the record's name, else the tag
};
template <class A>
VariantDesc<A> variant(std::string_view tag, std::string_view name = {}) {
  return {tag, name};
}
// An alternative that is a record, tagged with the record's name.
template <class A>
VariantDesc<A> variant() {
  static_assert(detail::is_record<A>(), "codec::variant<A>() without a tag needs A to be a described record");
  return {description<A>().name, {}};
}

template <class... A>
struct TaggedDesc {
  static constexpr Shape shape = Shape::Tagged;
  using type = std::variant<A...>;
  std::string_view key;
  std::string_view name;
  std::tuple<VariantDesc<A>...> variants;
};
// An internally tagged union: an object whose member `key` names the
// variant, anywhere among the variant's own members.
template <class... A>
TaggedDesc<A...> tagged(std::string_view key, std::string_view name, VariantDesc<A>... variants) {
  return {key, name, {variants...}};
}

template <class... A>
struct ExternalDesc {
  static constexpr Shape shape = Shape::External;
  using type = std::variant<A...>;
  std::string_view name;
  std::tuple<VariantDesc<A>...> variants;
};
// An externally tagged union: a unit variant (an empty struct) as its name,
// any other as {"name": payload}.
template <class... A>
ExternalDesc<A...> external(std::string_view name, VariantDesc<A>... variants) {
  return {name, {variants...}};
}

template <class... A>
struct UntaggedDesc {
  static constexpr Shape shape = Shape::Untagged;
  using type = std::variant<A...>;
  std::string_view name;
};
// An untagged union: read as the first alternative that reads (each read as
// collected members are), else "data did not match any variant of untagged
// enum <name>"; written as the alternative it holds.
template <class... A>
UntaggedDesc<A...> untagged(std::string_view name) {
  return {name};
}

template <class E>
struct EnumDesc {
  static constexpr Shape shape = Shape::Enumeration;
  using type = E;
  std::vector<std::string_view> names;  // in enumerator order, from 0
  bool by_index = true;                 // a bare unsigned integer selects a name by position
  // Not empty: only a string is read; anything else is "invalid type: …,
  // expected <names_only_expecting>".
  std::string_view names_only_expecting;

  // Read as a name or {"name": null}, never by index: anything else is
  // "invalid type: …, expected string or map".
  EnumDesc without_index() const {
    EnumDesc d = *this;
    d.by_index = false;
    return d;
  }
  // Read from a string holding a name and nothing else.
  EnumDesc names_only(std::string_view expected) const {
    EnumDesc d = without_index();
    d.names_only_expecting = expected;
    return d;
  }
};
template <class E, class... S>
EnumDesc<E> enumeration(S... names) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(names)...}, true, {}};
}

template <class T, class M>
struct TransparentDesc {
  static constexpr Shape shape = Shape::Transparent;
  using type = T;
  M T::*member;
};
// A record that only wraps another value, e.g. a tagged union: read and
// written exactly as that member.
template <class T, class M>
TransparentDesc<T, M> transparent(M T::*member) {
  return {member};
}

template <class T>
struct CustomDesc {
  static constexpr Shape shape = Shape::Custom;
  using type = T;
  Result<T> (*reader)(const Input&);
  void (*writer)(Writer&, const T&);
};
template <class T>
CustomDesc<T> custom(Result<T> (*reader)(const Input&), void (*writer)(Writer&, const T&)) {
  return {reader, writer};
}

// ---------------------------------------------------------------- entry points

// A whole JSON text holding one value (white space around it allowed).
template <class T>
Result<T> read_json(std::string_view text);
// A TOML document.
template <class T>
Result<T> read_toml(std::string_view text);
// A whole JSON5 text holding one value; its numbers are all 64-bit floats.
template <class T>
Result<T> read_json5(std::string_view text);
// An in-memory JSON value, e.g. an IPC argument; like the text readers it
// refuses one nested beyond max_depth ("recursion limit exceeded").
template <class T>
Result<T> read_value(const nlohmann::json& value);
// A parsed tree, or one value inside it.
template <class T>
Result<T> read(const Document& doc);
template <class T>
Result<T> read(const Document& doc, const Value& value);

template <class T>
std::string to_json_text(const T& value, Order order = Order::Declared);
// Fails only for a 128-bit integer outside the 64-bit ranges ("number out of
// range"). The caller includes <nlohmann/json.hpp>.
template <class T, class Json = nlohmann::json>
Result<Json> to_json_value(const T& value);
template <class T>
void write(Writer& w, const T& value);

// The text that names the value in documents: a union's tag for the
// alternative it holds (tagged or external), an enumeration's name.
template <class T>
std::string_view tag_of(const T& value);

}  // namespace quenlo::codec

#include "codec/codec_impl.hpp"
