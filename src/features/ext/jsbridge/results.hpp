/*
 * Each record is a plain struct paired with a describe overload that tells the codec its JSON keys
 * and the members behind them. Larger records nest smaller ones: an executable holds its
 * healthcheck, and Stages holds a map of files that are either an output or a temporary. The
 * defaulted comparisons go member by member, through the nested records as well.
 */
#pragma once
// The records an extension answers with: its executables, its stages and
// stage files, and its metadata. Read strictly from the JSON text of the
// settled value and written back in declaration order for the trace.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/ext/jsbridge/models.hpp"
#include "features/ext/mf_types/media.hpp"

namespace quenlo::features::ext::jsbridge::models {

struct ExecutableSpecHealthcheck {
  std::int32_t exitCode = 0;
  std::vector<std::string> args;
  std::optional<std::string> combinedOutputRegex;
  bool operator==(const ExecutableSpecHealthcheck&) const = default;
};
inline auto describe(codec::of<ExecutableSpecHealthcheck>) {
  using H = ExecutableSpecHealthcheck;
  // A new member needs its own codec::field here: the defaulted operator== picks it up without
  // help, the codec does not.
  return codec::record("ExecutableSpecHealthcheck", codec::field("exitCode", &H::exitCode),
                       codec::field("args", &H::args), codec::field("combinedOutputRegex", &H::combinedOutputRegex));
}

struct ExecutableSpec {
  std::string absolutePath;
  ExecutableSpecHealthcheck healthcheck;
  bool operator==(const ExecutableSpec&) const = default;
};
inline auto describe(codec::of<ExecutableSpec>) {
  using E = ExecutableSpec;
  return codec::record("ExecutableSpec", codec::field("absolutePath", &E::absolutePath),
                       codec::field("healthcheck", &E::healthcheck));
}

using Executables = std::map<std::string, ExecutableSpec>;

namespace stages_file {
struct Output {
  std::string nameWithExtension;
  bool operator==(const Output&) const = default;
};
inline auto describe(codec::of<Output>) {
  return codec::record("Output", codec::field("nameWithExtension", &Output::nameWithExtension));
}
struct Temporary {
  std::string nameWithExtension;
  bool operator==(const Temporary&) const = default;
};
inline auto describe(codec::of<Temporary>) {
  return codec::record("Temporary", codec::field("nameWithExtension", &Temporary::nameWithExtension));
}
}  // namespace stages_file

// A file that the stages produce (a result of the job) or share (an intermediate).
using StagesFile = std::variant<stages_file::Output, stages_file::Temporary>;
namespace stages_file {
// Declared in this namespace because StagesFile is only an alias for a std::variant:
// argument-dependent lookup reaches the namespace of the alternatives, not the one that holds the
// alias. The "type" value picks the alternative, "output" for Output and "temporary" for
// Temporary; their fields are the same, so nothing else tells them apart.
inline auto describe(codec::of<StagesFile>) {
  return codec::tagged("type", "StagesFile", codec::variant<Output>("output"), codec::variant<Temporary>("temporary"));
}
}  // namespace stages_file

struct Stages {
  std::vector<Stage> stages;
  // Iterates in key order, whatever order the extension gave; the stages vector keeps the given
  // order.
  std::map<std::string, StagesFile> files;
  bool operator==(const Stages&) const = default;
};
inline auto describe(codec::of<Stages>) {
  return codec::record("Stages", codec::field("stages", &Stages::stages), codec::field("files", &Stages::files));
}

struct Metadata {
  std::string name;
  // Unsigned, so a negative version has no representation here.
  std::uint64_t version = 0;
  std::string description;
  std::optional<std::string> url;
  mf::MediaType supportedMediaType = mf::MediaType::Video;
  bool operator==(const Metadata&) const = default;
};
inline auto describe(codec::of<Metadata>) {
  using M = Metadata;
  return codec::record("Metadata", codec::field("name", &M::name), codec::field("version", &M::version),
                       codec::field("description", &M::description), codec::field("url", &M::url),
                       codec::field("supportedMediaType", &M::supportedMediaType));
}

}  // namespace quenlo::features::ext::jsbridge::models
