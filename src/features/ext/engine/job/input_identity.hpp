#pragma once
// What tells a job's input file apart from another one put in its place.
#include <cstdint>
#include <string>

namespace quenlo::features::ext::engine {

// The same file with the same length and modification time: neither
// replaced nor written since.
struct InputIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const InputIdentity&) const = default;
};

// Where an input path led when the file was handed over: the file, and the
// path it resolves to with every link followed. A job reads its input only
// while the path still leads there.
struct HandedOverInput {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string resolved_path;
  bool operator==(const HandedOverInput&) const = default;
};

}  // namespace quenlo::features::ext::engine
