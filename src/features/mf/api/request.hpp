/*
 * Declares the types of the request body and tells the codec how to read them. A request holds
 * items, and an item's choices are variants told apart by the text under the "type" key. Each
 * describe overload belongs to the type named in its codec::of parameter and pairs JSON keys with
 * members. The types carry plain values: whether a path exists or is absolute is checked when the
 * items are converted, not while reading.
 */
#pragma once
// The body in which an automation client hands files over: each file with
// optional choices for its output and its input file. Read from JSON only.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"

namespace quenlo::features::mf::api {

// Unit choices accept and ignore keys beside their tag.
struct SavedPresets {};
// Becomes SameAsInput in the file's parameters.
struct InputFileDirectory {};
struct Keep {};
struct MoveToTrash {};

// The directory may be missing when the request arrives: the conversion creates it, and a path
// that is not absolute fails there.
struct CustomDirectory {
  std::string absolutePath;
};
// As a template, the definition may stand in a header that several sources include; the same holds
// for the overloads below.
template <class = void>
auto describe(codec::of<CustomDirectory>) {
  return codec::record("CustomDirectory", codec::field("absolutePath", &CustomDirectory::absolutePath));
}
// Carries a pattern for the output's name, whereas CustomName gives the name itself.
struct BuildFromPattern {
  std::string pattern;
};
template <class = void>
auto describe(codec::of<BuildFromPattern>) {
  return codec::record("BuildFromPattern", codec::field("pattern", &BuildFromPattern::pattern));
}
struct CustomName {
  std::string name;
};
template <class = void>
auto describe(codec::of<CustomName>) {
  return codec::record("CustomName", codec::field("name", &CustomName::name));
}

// Variants in the order messages list them.
using ProcessFilesRequestOutputDirectory = std::variant<SavedPresets, InputFileDirectory, CustomDirectory>;
using ProcessFilesRequestOutputFileName = std::variant<SavedPresets, BuildFromPattern, CustomName>;
using ProcessFilesRequestInputFileBehaviour = std::variant<SavedPresets, Keep, MoveToTrash>;

// The tag's text picks the alternative and the chosen type's own keys stand beside it, as in
// {"type": "CustomDirectory", "absolutePath": "/a/b"}. The texts are what clients send, so
// renaming one breaks their requests.
template <class = void>
auto describe(codec::of<ProcessFilesRequestOutputDirectory>) {
  return codec::tagged("type", "ProcessFilesRequestOutputDirectory", codec::variant<SavedPresets>("SavedPresets"),
                       codec::variant<InputFileDirectory>("InputFileDirectory"),
                       codec::variant<CustomDirectory>("CustomDirectory"));
}
template <class = void>
auto describe(codec::of<ProcessFilesRequestOutputFileName>) {
  return codec::tagged("type", "ProcessFilesRequestOutputFileName", codec::variant<SavedPresets>("SavedPresets"),
                       codec::variant<BuildFromPattern>("BuildFromPattern"), codec::variant<CustomName>("CustomName"));
}
template <class = void>
auto describe(codec::of<ProcessFilesRequestInputFileBehaviour>) {
  return codec::tagged("type", "ProcessFilesRequestInputFileBehaviour", codec::variant<SavedPresets>("SavedPresets"),
                       codec::variant<Keep>("Keep"), codec::variant<MoveToTrash>("MoveToTrash"));
}

// The input path is the one member that is not optional. Leaving a choice out has the same effect
// as sending SavedPresets for it.
struct ProcessFilesRequestItem {
  std::optional<nlohmann::json> presets;  // any value, passed on unchanged
  std::string inputFileAbsolutePath;
  std::optional<ProcessFilesRequestInputFileBehaviour> inputFileBehaviour;
  std::optional<ProcessFilesRequestOutputDirectory> outputDirectory;
  std::optional<ProcessFilesRequestOutputFileName> outputFileName;
};
// The member types and the kinds of entry have to agree: std::optional members are declared with
// codec::optional, the path with codec::field.
template <class = void>
auto describe(codec::of<ProcessFilesRequestItem>) {
  using I = ProcessFilesRequestItem;
  return codec::record("ProcessFilesRequestItem", codec::optional("presets", &I::presets),
                       codec::field("inputFileAbsolutePath", &I::inputFileAbsolutePath),
                       codec::optional("inputFileBehaviour", &I::inputFileBehaviour),
                       codec::optional("outputDirectory", &I::outputDirectory),
                       codec::optional("outputFileName", &I::outputFileName));
}

// An empty list converts to an empty list of input records without an error.
struct ProcessFilesRequest {
  std::vector<ProcessFilesRequestItem> files;
};
template <class = void>
auto describe(codec::of<ProcessFilesRequest>) {
  return codec::record("ProcessFilesRequest", codec::field("files", &ProcessFilesRequest::files));
}

}  // namespace quenlo::features::mf::api
