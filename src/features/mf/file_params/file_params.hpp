/*
 * Pairs each settings type with a describe overload that gives the codec its names and members.
 * CurrentFileParams gathers the others as optionals: directory and name are variants told apart by
 * a "type" tag, and the input behaviour is an enum described through its TagOnly specialisation. A
 * variant or enum and its description list the same choices and must be changed together.
 */
#pragma once
// The processing parameters given with one file: where its output goes, how
// it is named and what becomes of the input.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/codec.hpp"
#include "features/tag_only/tag_only.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- CurrentFileParams

namespace file_params {
// Carries no data: being the chosen alternative says it all. As the first alternative it is also
// what a default-constructed OutputFileDirectoryParams holds.
struct SameAsInput {
  bool operator==(const SameAsInput&) const = default;
};
struct CustomDirectory {
  std::string directory;
  bool operator==(const CustomDirectory&) const = default;
};
// The unused defaulted parameter makes this a template, so several sources can include the header
// without a duplicate definition.
template <class = void>
auto describe(codec::of<CustomDirectory>) {
  return codec::record("Custom", codec::field("directory", &CustomDirectory::directory));
}
struct SpecificName {
  std::string name;
  bool operator==(const SpecificName&) const = default;
};
template <class = void>
auto describe(codec::of<SpecificName>) {
  return codec::record("SpecificName", codec::field("name", &SpecificName::name));
}
struct BuildFromPattern {
  std::string pattern;
  bool operator==(const BuildFromPattern&) const = default;
};
template <class = void>
auto describe(codec::of<BuildFromPattern>) {
  return codec::record("BuildFromPattern", codec::field("pattern", &BuildFromPattern::pattern));
}
}  // namespace file_params

using OutputFileDirectoryParams = std::variant<file_params::SameAsInput, file_params::CustomDirectory>;
// Variants in their declared order, which messages follow.
using OutputFileNameParams = std::variant<file_params::BuildFromPattern, file_params::SpecificName>;

namespace file_params {
// Stands in file_params because the alias names a std::variant: argument-dependent lookup reaches
// the namespaces of its alternatives, not the one declaring the alias.
template <class = void>
auto describe(codec::of<OutputFileDirectoryParams>) {
  return codec::tagged("type", "OutputFileDirectoryParams", codec::variant<SameAsInput>("sameAsInput"),
                       codec::variant<CustomDirectory>("custom"));
}
template <class = void>
auto describe(codec::of<OutputFileNameParams>) {
  return codec::tagged("type", "OutputFileNameParams", codec::variant<BuildFromPattern>("buildFromPattern"),
                       codec::variant<SpecificName>("specificName"));
}
}  // namespace file_params

// Each value is the position of its text in the names below: Keep is 0 and "keep" comes first.
enum class InputFileBehaviourParams : std::uint8_t { Keep = 0, MoveToTrash = 1 };

}  // namespace quenlo::features::mf

// Written outside mf because a specialisation must stand in a namespace enclosing its template,
// and before describe, which uses it.
template <>
struct quenlo::features::tag_only::TagOnly<quenlo::features::mf::InputFileBehaviourParams> {
  static constexpr std::string_view key = "type";
  static constexpr std::string_view name = "InputFileBehaviourParams";
  static constexpr std::array<std::string_view, 2> names{"keep", "moveToTrash"};
};

namespace quenlo::features::mf {

template <class = void>
auto describe(codec::of<InputFileBehaviourParams>) {
  return tag_only::description<InputFileBehaviourParams>();
}

// The processing parameters given with one file; every member may be unset.
struct CurrentFileParams {
  // Unset differs from SameAsInput: an unset own directory lets the source's through in
  // effective_params, while SameAsInput is a set value and hides it.
  std::optional<OutputFileDirectoryParams> outputDirectory;
  std::optional<OutputFileNameParams> outputFileName;
  std::optional<InputFileBehaviourParams> inputFileBehaviour;
  // Has three states: false is a choice too, and overrides a source's true.
  std::optional<bool> enableCopyFsMetadata;
  bool operator==(const CurrentFileParams&) const = default;
};
template <class = void>
auto describe(codec::of<CurrentFileParams>) {
  // The texts are independent of the C++ names, so renaming a member alone leaves the encoded form
  // unchanged.
  return codec::record("CurrentFileParams", codec::optional("outputDirectory", &CurrentFileParams::outputDirectory),
                       codec::optional("outputFileName", &CurrentFileParams::outputFileName),
                       codec::optional("inputFileBehaviour", &CurrentFileParams::inputFileBehaviour),
                       codec::optional("enableCopyFsMetadata", &CurrentFileParams::enableCopyFsMetadata));
}

}  // namespace quenlo::features::mf
