#pragma once
// An enum class written as an object that holds nothing but its tag,
// {"type":"name"}, and read under the rules of an internally tagged union
// (tag anywhere, other members skipped, "unknown variant" listing the names).
//
//   template <> struct TagOnly<Kind> {
//     static constexpr std::string_view key = "type", name = "Kind";
//     static constexpr std::array<std::string_view, 2> names{"a", "b"};
//   };
//   template <class = void>
//   auto describe(codec::of<Kind>) { return tag_only::description<Kind>(); }
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/codec.hpp"

namespace quenlo::features::tag_only {

template <class E>
struct TagOnly;

// One empty alternative per enumerator; the union only exists to be read.
template <class E, std::size_t I>
struct Unit {};

template <class E, class Seq>
struct UnitsOf;
template <class E, std::size_t... I>
struct UnitsOf<E, std::index_sequence<I...>> {
  using type = std::variant<Unit<E, I>...>;
};
template <class E>
using Units = typename UnitsOf<E, std::make_index_sequence<TagOnly<E>::names.size()>>::type;

template <class E, std::size_t... I>
auto describe(codec::of<std::variant<Unit<E, I>...>>) {
  return codec::tagged(TagOnly<E>::key, TagOnly<E>::name, codec::variant<Unit<E, I>>(TagOnly<E>::names[I])...);
}

template <class E>
Result<E> read(const codec::Input& in) {
  auto units = TRY(in.template as<Units<E>>());
  return static_cast<E>(units.index());
}

template <class E>
void write(codec::Writer& w, const E& value) {
  w.begin_object();
  w.key(TagOnly<E>::key);
  w.string(TagOnly<E>::names[static_cast<std::size_t>(value)]);
  w.end_object();
}

template <class E>
auto description() {
  return codec::custom<E>(&read<E>, &write<E>);
}

}  // namespace quenlo::features::tag_only
