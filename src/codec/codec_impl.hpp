/*
 * Maps C++ types to parsed values and back, choosing the form at compile time. read_into and
 * write_into branch on the static type, or on the shape of its description, and recurse through
 * the helpers here for members, alternatives and elements. Records and tags are handed to
 * untemplated functions such as read_record, read_tag and read_external, which reach typed fields
 * through tables of FieldOps. A failed read is thrown as a Failure, picks up path segments while
 * it unwinds, and comes out of read_root as a Result. The Ctx passed along decides whether
 * positions and paths are recorded.
 */
#pragma once
// Template part of codec.hpp: turns descriptions into calls of the engine.
// Include codec.hpp, not this file.

namespace quenlo::codec::detail {

// Matches only templates whose parameters are all types, and only the exact type: a const or
// reference type gives false. std::array also takes a number, so it cannot match and has its own
// trait below.
template <class T, template <class...> class Tmpl>
inline constexpr bool is_instance = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool is_instance<Tmpl<A...>, Tmpl> = true;

template <class T>
inline constexpr bool is_std_array = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;

// The type name used in number errors when the caller gives none. It goes by size and sign, so
// std::uint16_t gives "u16", and two distinct types of eight bytes and equal sign share one name.
template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
constexpr bool is_record() {
  // The test must be an if constexpr: description<T>() may only be named for a type that has one.
  if constexpr (Described<T>) return std::decay_t<decltype(description<T>())>::shape == Shape::Record;
  else return false;
}
// An empty struct without a description: a variant that carries nothing.
template <class T>
constexpr bool is_unit() {
  return std::is_empty_v<T> && !Described<T>;
}

// Turns a run-time index into a compile-time one and calls f with it. The fold over || stops at
// the first match, so f runs at most once: for N = 3 and i = 1, I = 0 yields false, I = 1 calls f,
// and I = 2 is not looked at. When i is N or more, f is not called at all, which includes the
// index of a valueless variant.
template <std::size_t N, class F>
void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}

void read_json_value(const Ctx& c, const Value& v, nlohmann::json& out);

// Whether T can be read and written without a hand-written reader.
template <class T>
constexpr bool has_codec() {
  // Optionals, vectors and map values are looked through to their element type. Pairs, tuples,
  // arrays and OrderedMap are accepted as they are; an element without a form is caught later, by
  // the static_assert at the end of read_into or write_into.
  if constexpr (Described<T> || std::is_arithmetic_v<T> || std::is_same_v<T, __int128> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json>)
    return true;
  else if constexpr (is_instance<T, std::optional> || is_instance<T, std::vector>)
    return has_codec<typename T::value_type>();
  else if constexpr (is_instance<T, std::map>)
    return has_codec<typename T::mapped_type>();
  else
    return is_instance<T, OrderedMap> || is_instance<T, std::pair> || is_instance<T, std::tuple> || is_std_array<T>;
}

// A field's type must have a form; without one the field would have no reader.
template <class M>
constexpr void require_form() {
  static_assert(has_codec<M>(),
                "codec: this field's type has no description; give the type a describe(codec::of<T>) "
                "beside its declaration, or read the field with .with(reader, writer)");
}

// Declared ahead because the helpers below and read_into call each other. The default for name
// stands here and may not be repeated at the definition.
template <class T>
void read_into(const Ctx& c, const Value& v, T& out, std::string_view name = {});
template <class T>
void write_into(Writer& w, const T& value);

// Erases the types of one field so that read_record can work without templates. The lambdas
// capture nothing and get the field back as fp, which they cast to F, and the record as obj, which
// they cast to C. The caller must therefore pass an object of exactly that record type, and f must
// outlive the table that points to it.
template <class F>
FieldOps make_ops(const F& f) {
  using C = typename F::object_type;
  // The two flags part ways for a presence that is neither Required nor Defaulted: false, then
  // true. Such a field may be missing from an object, but not from the array form.
  return FieldOps{
      f.key,
      f.presence == Presence::Required,
      f.presence != Presence::Defaulted,
      [](const void* fp, const Ctx& c, const Value& v, void* obj) {
        static_cast<const F*>(fp)->read(c, v, *static_cast<C*>(obj));
      },
      [](const void* fp, void* obj) { static_cast<const F*>(fp)->absent(*static_cast<C*>(obj)); },
      &f,
  };
}

// The table is built on the first call for each description type D and shared from then on, so the
// returned span stays valid for the rest of the program.
template <class D>
std::span<const FieldOps> field_ops(const D& d) {
  // `d` is the static description, so the table may point into it.
  static const auto ops = std::apply(
      [](const auto&... f) { return std::array<FieldOps, sizeof...(f)>{make_ops(f)...}; }, d.fields);
  return ops;
}

template <class T>
void read_described_record(const Ctx& c, const Value& v, std::string_view expecting, T& out) {
  const auto& d = description<T>();
  read_record(c, v, RecordShape{expecting, d.array_form}, field_ops(d), &out);
}

// Returns a reference to a static string because RecordShape is given a view of it. A description
// named Point gives "struct Point".
template <class T>
const std::string& struct_expecting() {
  static const std::string s = "struct " + std::string(description<T>().name);
  return s;
}

// Tags stand in the order of the variants, so a position in this array is also the index of the
// alternative in the std::variant. The readers depend on that.
template <class D>
auto variant_tags(const D& d) {
  return std::apply([](const auto&... vd) { return std::array<std::string_view, sizeof...(vd)>{vd.tag...}; },
                    d.variants);
}

// The name comes from the variant's own entry, then from the record's description, then from the
// tag. A unit variant with tag "dot" and no name, in a union named Figure, gives "struct variant
// Figure::dot".
template <class A, class D, class VD>
std::string variant_expecting(const D& d, const VD& vd) {
  std::string_view name = vd.name;
  if (name.empty()) {
    if constexpr (is_record<A>()) name = description<A>().name;
    else name = vd.tag;
  }
  return "struct variant " + std::string(d.name) + "::" + std::string(name);
}

// Reads a union whose tag sits among the members of its payload. read_tag finds the alternative
// and fills content with everything but the tag; the alternative is then read from content as if
// the tag had not been there.
template <class T, class D>
void read_tagged(const Ctx& c, const Value& v, const D& d, T& out) {
  static const auto tags = variant_tags(d);
  static const std::string expecting = "internally tagged enum " + std::string(d.name);
  Value content;
  const std::size_t index = read_tag(c, v, TagShape{d.key, expecting, tags}, content);
  // Under the buffered context the engine adds neither positions nor path segments to errors
  // inside the payload, and integers read as __int128 are refused.
  const Ctx bc = c.as_buffered();
  try {
    with_index<std::variant_size_v<T>>(index, [&](auto I) {
      using A = std::variant_alternative_t<I, T>;
      static const std::string variant_name = variant_expecting<A>(d, std::get<I>(d.variants));
      A a{};
      // A unit variant is read as a record without fields. Extra members of an object are skipped,
      // but extra elements are refused: ["dot", 5] leaves one item in content and fails with
      // "invalid length 1, expected 0 elements in sequence".
      if constexpr (is_record<A>())
        read_record(bc, content, RecordShape{variant_name, description<A>().array_form}, field_ops(description<A>()),
                    &a);
      else if constexpr (is_unit<A>())
        read_record(bc, content, RecordShape{variant_name, true}, {}, &a);
      else
        read_into(bc, content, a);
      // The alternative is stored only once it has been read completely, so a failure leaves out
      // as it was.
      out.template emplace<I>(std::move(a));
    });
  } catch (Failure& f) {
    // This uses c, not bc: for TOML the failure gets the position of the whole union, unless it
    // already has one.
    place(c, v, f);
    throw;
  }
}

// Reads a union written as a bare tag or as an object with the tag as its single key.
template <class T, class D>
void read_external_union(const Ctx& c, const Value& v, const D& d, T& out) {
  static const auto tags = variant_tags(d);
  // Runs parallel to tags: read_external looks up both with the same index, so the two must keep
  // the order of the alternatives.
  static const auto payloads = [] {
    std::array<Payload, std::variant_size_v<T>> p{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((p[I] = is_unit<std::variant_alternative_t<I, T>>()     ? Payload::Unit
               : is_record<std::variant_alternative_t<I, T>>() ? Payload::Struct
                                                              : Payload::Newtype),
       ...);
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return p;
  }();
  // The last argument turns off selection by number. The context stays unbuffered if it was so,
  // and errors in the payload keep their own positions.
  const auto [index, payload] = read_external(c, v, ExternalShape{tags, payloads, false});
  with_index<std::variant_size_v<T>>(index, [&](auto I) {
    using A = std::variant_alternative_t<I, T>;
    A a{};
    // payload is null for a unit variant. Both branches that dereference it exclude that case, and
    // the unit alternative stays default-constructed.
    if constexpr (is_record<A>()) {
      static const std::string variant_name = variant_expecting<A>(d, std::get<I>(d.variants));
      read_record(c, *payload, RecordShape{variant_name, description<A>().array_form}, field_ops(description<A>()),
                  &a);
    } else if constexpr (!is_unit<A>()) {
      read_into(c, *payload, a);
    }
    out.template emplace<I>(std::move(a));
  });
}

// The index of the matched name is cast to the enumeration, so enumerators must count up from 0 in
// the order of names.
template <class T>
void read_enum(const Ctx& c, const Value& v, T& out) {
  const auto& d = description<T>();
  static const std::vector<Payload> payloads(d.names.size(), Payload::Unit);
  // A non-empty names_only_expecting limits the input to strings. Otherwise read_external also
  // takes an object such as {"name": null} and, with by_index, a number.
  if (!d.names_only_expecting.empty() && v.kind != Kind::String) fail_invalid_type(c, v, d.names_only_expecting);
  out = static_cast<T>(read_external(c, v, ExternalShape{d.names, payloads, d.by_index}).first);
}

// Tries one alternative and reports whether it fitted. It reads into a local value, so a failed
// attempt leaves nothing behind in out for the next one.
template <std::size_t I, class T>
bool read_alternative(const Ctx& c, const Value& v, T& out) {
  try {
    std::variant_alternative_t<I, T> a{};
    read_into(c, v, a);
    out.template emplace<I>(std::move(a));
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// The first alternative that reads without a failure wins, so their order matters. With
// std::variant<double, std::int64_t> the value 3 becomes a double, because read_f64 takes integers
// too. The failures of the single attempts are dropped, and one common message is raised if none
// fits.
template <class T, class D>
void read_untagged(const Ctx& c, const Value& v, const D& d, T& out) {
  const Ctx bc = c.as_buffered();
  const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_alternative<I>(bc, v, out) || ...);
  }(std::make_index_sequence<std::variant_size_v<T>>{});
  if (!read) fail_untagged(c, v, d.name);
}

// For an enumeration the position of the name becomes the enumerator, the reverse of the names
// lookup in write_into. The object itself is needed only to report a key that is not listed.
template <class K>
K read_key(const Ctx& c, const Value& object, const Member& m) {
  if constexpr (std::is_same_v<K, std::string>) {
    return m.key;
  } else {
    static_assert(Described<K> && std::decay_t<decltype(description<K>())>::shape == Shape::Enumeration,
                  "map keys are strings or enumerations");
    const auto& names = description<K>().names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == m.key) return static_cast<K>(i);
    fail_key(c, object, m, unknown_variant(m.key, names));
  }
}

template <class T>
void read_sequence_fixed(const Ctx& c, const Value& v, T& out, std::string_view expecting) {
  const auto items = expect_array(c, v, expecting);
  constexpr std::size_t n = std::tuple_size_v<T>;
  // The comma fold runs from left to right, so the first missing slot tells how many elements
  // there were. A tuple of three read from two items reads slots 0 and 1, then fails at I = 2 with
  // "invalid length 2, expected a tuple of size 3".
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I < items.size() ? read_into(c, *items[I], std::get<I>(out)) : fail_invalid_length(c, v, I, expecting)), ...);
  }(std::make_index_sequence<n>{});
  // Surplus comes last, so an error within a wanted element is reported first.
  check_surplus(c, v, n);
}

// The order of the branches matters: a description takes precedence over the built-in forms. name
// replaces the default type name in number errors and is passed on through optionals, vectors,
// maps and transparent wrappers until a number uses it. Containers are filled in place, so after a
// failure out may hold part of the input.
template <class T>
void read_into(const Ctx& c, const Value& v, T& out, std::string_view name) {
  if constexpr (Described<T>) {
    const auto& d = description<T>();
    constexpr Shape shape = std::decay_t<decltype(d)>::shape;
    if constexpr (shape == Shape::Record) {
      read_described_record(c, v, struct_expecting<T>(), out);
    } else if constexpr (shape == Shape::Tagged) {
      read_tagged(c, v, d, out);
    } else if constexpr (shape == Shape::External) {
      read_external_union(c, v, d, out);
    } else if constexpr (shape == Shape::Untagged) {
      read_untagged(c, v, d, out);
    } else if constexpr (shape == Shape::Enumeration) {
      read_enum(c, v, out);
    } else if constexpr (shape == Shape::Transparent) {
      // The wrapper leaves no trace in the input: its member is read from the same value.
      read_into(c, v, out.*d.member, name);
    } else {
      // A custom reader returns its error instead of throwing it. rethrow turns it back into a
      // Failure, so that the callers above can still extend its path.
      auto r = d.reader(Input(c, v));
      if (!r) rethrow(c, v, r.error());
      out = std::move(*r);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    // This has to come before the integer branch, because std::is_integral_v holds for bool as
    // well.
    out = read_bool(c, v);
  } else if constexpr (std::is_same_v<T, __int128>) {
    out = read_i128(c, v, name.empty() ? "i128" : name);
  } else if constexpr (std::is_integral_v<T>) {
    // The limits of T are checked before the cast, so the cast cannot cut anything off: 300 for a
    // std::uint8_t fails with "invalid value: integer `300`, expected u8".
    const std::string_view n = name.empty() ? int_name<T>() : name;
    if constexpr (std::is_signed_v<T>)
      out = static_cast<T>(read_signed(c, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n));
    else
      out = static_cast<T>(read_unsigned(c, v, std::numeric_limits<T>::max(), n));
  } else if constexpr (std::is_same_v<T, float>) {
    out = read_f32(c, v, name.empty() ? "f32" : name);
  } else if constexpr (std::is_same_v<T, double>) {
    out = read_f64(c, v, name.empty() ? "f64" : name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string(c, v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    read_json_value(c, v, out);
  } else if constexpr (is_instance<T, std::optional>) {
    if (v.kind == Kind::Null) {
      out.reset();
    } else {
      // Read aside first, so an optional is not left holding a half-read value.
      typename T::value_type inner{};
      read_into(c, v, inner, name);
      out = std::move(inner);
    }
  } else if constexpr (is_instance<T, std::vector>) {
    const auto items = expect_array(c, v, "a sequence");
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      try {
        read_into(c, *items[i], out.emplace_back(), name);
      } catch (Failure& f) {
        // The index is put in front on the way out, after deeper levels have added their segments;
        // that is how the path comes to read from the outside in.
        prepend_index(c, f, i);
        throw;
      }
    }
  } else if constexpr (is_instance<T, std::map>) {
    expect_object(c, v, "a map");
    out.clear();
    for (const Member& m : v.members) {
      // Stands outside the try block, so a refused key does not add itself to the path.
      auto key = read_key<typename T::key_type>(c, v, m);
      typename T::mapped_type value{};
      try {
        read_into(c, *m.value, value, name);
      } catch (Failure& f) {
        prepend_key(c, f, m.key);
        throw;
      }
      // When a key occurs twice, the later value wins.
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else if constexpr (is_instance<T, OrderedMap>) {
    expect_object(c, v, "a map");
    out.entries.clear();
    for (const Member& m : v.members) {
      try {
        read_into(c, *m.value, out[m.key], name);
      } catch (Failure& f) {
        prepend_key(c, f, m.key);
        throw;
      }
    }
  } else if constexpr (is_instance<T, std::pair> || is_instance<T, std::tuple>) {
    static const std::string expecting = "a tuple of size " + std::to_string(std::tuple_size_v<T>);
    read_sequence_fixed(c, v, out, expecting);
  } else if constexpr (is_std_array<T>) {
    static const std::string expecting = "an array of length " + std::to_string(std::tuple_size_v<T>);
    read_sequence_fixed(c, v, out, expecting);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated, not when the
    // template is parsed.
    static_assert(sizeof(T) == 0, "no codec for this type: give it a describe(codec::of<T>)");
  }
}

// Writes the members without opening or closing an object, so that a tagged union can put its tag
// in front of them in the same object.
template <class T>
void write_fields(Writer& w, const T& value) {
  std::apply([&](const auto&... f) { (f.write(w, value), ...); }, description<T>().fields);
}

// Chooses the form in the same order as read_into. A new kind of type needs a branch in both and a
// place in has_codec.
template <class T>
void write_into(Writer& w, const T& value) {
  if constexpr (Described<T>) {
    const auto& d = description<T>();
    constexpr Shape shape = std::decay_t<decltype(d)>::shape;
    if constexpr (shape == Shape::Record) {
      w.begin_object();
      write_fields(w, value);
      w.end_object();
    } else if constexpr (shape == Shape::Tagged) {
      w.begin_object();
      w.key(d.key);
      with_index<std::variant_size_v<T>>(value.index(), [&](auto I) {
        using A = std::variant_alternative_t<I, T>;
        w.string(std::get<I>(d.variants).tag);
        if constexpr (is_record<A>()) write_fields(w, std::get<I>(value));
        else static_assert(is_unit<A>(), "a tagged variant is a record or an empty struct");
      });
      w.end_object();
    } else if constexpr (shape == Shape::External) {
      with_index<std::variant_size_v<T>>(value.index(), [&](auto I) {
        using A = std::variant_alternative_t<I, T>;
        const std::string_view tag = std::get<I>(d.variants).tag;
        // A unit variant becomes a bare string such as "dot", any other an object such as
        // {"circle": {...}}. read_external accepts both.
        if constexpr (is_unit<A>()) {
          w.string(tag);
        } else {
          w.begin_object();
          w.key(tag);
          write_into(w, std::get<I>(value));
          w.end_object();
        }
      });
    } else if constexpr (shape == Shape::Untagged) {
      // Nothing in the output says which alternative was held; reading it back relies on the order
      // in which read_untagged tries them.
      std::visit([&](const auto& a) { write_into(w, a); }, value);
    } else if constexpr (shape == Shape::Enumeration) {
      // at() throws for an enumerator without a name, where [] would read past the end.
      w.string(d.names.at(static_cast<std::size_t>(value)));
    } else if constexpr (shape == Shape::Transparent) {
      write_into(w, value.*d.member);
    } else {
      d.writer(w, value);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, __int128>) {
    w.number(value);
  } else if constexpr (std::is_integral_v<T>) {
    // Widening with the type's own sign keeps the value: a std::int8_t of -1 goes out as -1, not
    // as a huge unsigned number.
    if constexpr (std::is_signed_v<T>) w.number(static_cast<std::int64_t>(value));
    else w.number(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.json(value);
  } else if constexpr (is_instance<T, std::optional>) {
    if (value) write_into(w, *value);
    else w.null();
  } else if constexpr (is_instance<T, std::vector>) {
    w.begin_array();
    for (const auto& e : value) write_into(w, e);
    w.end_array();
  } else if constexpr (is_instance<T, std::map>) {
    w.begin_object();
    for (const auto& [k, e] : value) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) w.key(k);
      else w.key(description<typename T::key_type>().names.at(static_cast<std::size_t>(k)));
      write_into(w, e);
    }
    w.end_object();
  } else if constexpr (is_instance<T, OrderedMap>) {
    w.begin_object();
    for (const auto& [k, e] : value.entries) {
      w.key(k);
      write_into(w, e);
    }
    w.end_object();
  } else if constexpr (is_instance<T, std::pair> || is_instance<T, std::tuple> || is_std_array<T>) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write_into(w, e), ...); }, value);
    w.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: give it a describe(codec::of<T>)");
  }
}

// The border between the two ways to report errors: below it failures are thrown, above it they
// are returned. T must be default-constructible, because reading fills an existing object.
template <class T>
Result<T> read_root(const Ctx& c, const Value& v) {
  return guarded([&] {
    T out{};
    read_into(c, v, out);
    return out;
  });
}

}  // namespace quenlo::codec::detail

namespace quenlo::codec {

template <class C, class M, bool Custom>
void Field<C, M, Custom>::read(const detail::Ctx& c, const Value& v, C& object) const {
  if constexpr (!Custom) {
    // The discarded branch keeps read_into from being instantiated for a type without a form, so
    // the compiler shows the message of require_form.
    if constexpr (detail::has_codec<M>()) detail::read_into(c, v, object.*member, type_name);
    else detail::require_form<M>();
  } else {
    if constexpr (detail::unwrap_optional<M>::is_optional) {
      // Null is settled here, so the custom reader of an optional field does not have to deal with
      // it.
      if (v.kind == Kind::Null) {
        object.*member = std::nullopt;
        return;
      }
    }
    auto r = reader(Input(c, v));
    if (!r) detail::rethrow(c, v, r.error());
    object.*member = std::move(*r);
  }
}

template <class C, class M, bool Custom>
void Field<C, M, Custom>::write(Writer& w, const C& object) const {
  const M& m = object.*member;
  if constexpr (detail::unwrap_optional<M>::is_optional) {
    // The field is left out before its key is written, as a key must be followed by a value. For
    // an optional only the missing value counts as empty: one that holds an empty vector is still
    // written.
    if (omit_when_empty && !m) return;
  } else if constexpr (requires { m.empty(); }) {
    if (omit_when_empty && m.empty()) return;
  }
  w.key(key);
  if constexpr (!Custom) {
    if constexpr (detail::has_codec<M>()) detail::write_into(w, m);
    else detail::require_form<M>();
  } else if constexpr (detail::unwrap_optional<M>::is_optional) {
    // The custom writer gets the contained value, so an empty optional has to be written here.
    if (!m) return w.null();
    writer(w, *m);
  } else {
    writer(w, m);
  }
}

// Lets a custom reader read its value as another type in the same context. It can return a failed
// Result as its own, and rethrow takes the path and position from it.
template <class T>
Result<T> Input::as() const {
  return detail::read_root<T>(*ctx_, *value_);
}

// value must belong to doc, because the offsets in it are turned into lines and columns with doc's
// table.
template <class T>
Result<T> read(const Document& doc, const Value& value) {
  const detail::Ctx c{&doc, doc.source(), false};
  return detail::read_root<T>(c, value);
}

template <class T>
Result<T> read(const Document& doc) {
  return read<T>(doc, doc.root());
}

template <class T>
Result<T> read_json(std::string_view text) {
  std::size_t trailing = 0;
  Document doc = TRY(parse_json_prefix(text, trailing));
  // The value is read before the rest of the text is judged, so a wrong type inside it is reported
  // ahead of trailing characters.
  T out = TRY(read<T>(doc));
  if (trailing < text.size()) return std::unexpected(trailing_characters(doc, trailing));
  return out;
}

template <class T>
Result<T> read_toml(std::string_view text) {
  Document doc = TRY(parse_toml(text));
  return read<T>(doc);
}

template <class T>
Result<T> read_json5(std::string_view text) {
  const Document doc = TRY(parse_json5(text));
  return read<T>(doc);
}

// The document made by from_json has no text behind it, so the engine's own errors carry no
// position here.
template <class T>
Result<T> read_value(const nlohmann::json& value) {
  const Document doc = TRY(from_json(value));
  return read<T>(doc);
}

template <class T>
void write(Writer& w, const T& value) {
  detail::write_into(w, value);
}

template <class T>
std::string to_json_text(const T& value, Order order) {
  Writer w = Writer::text(order);
  detail::write_into(w, value);
  return *w.take_text();  // a text writer always has its text
}

// The view points into the description, not into value. A valueless variant gives an empty tag,
// because with_index then calls nothing.
template <class T>
std::string_view tag_of(const T& value) {
  const auto& d = description<T>();
  constexpr Shape shape = std::decay_t<decltype(d)>::shape;
  if constexpr (shape == Shape::Enumeration) {
    return d.names.at(static_cast<std::size_t>(value));
  } else {
    static_assert(shape == Shape::Tagged || shape == Shape::External,
                  "tag_of needs a union with tags or an enumeration");
    std::string_view tag;
    detail::with_index<std::variant_size_v<T>>(value.index(), [&](auto I) { tag = std::get<I>(d.variants).tag; });
    return tag;
  }
}

template <class T, class Json>
Result<Json> to_json_value(const T& value) {
  // Dependent on T, so that nlohmann's full header is needed only where this is used.
  using W = std::conditional_t<sizeof(T) != 0, Writer, void>;
  W w = W::tree();
  detail::write_into(w, value);
  return w.take_value();
}

}  // namespace quenlo::codec
