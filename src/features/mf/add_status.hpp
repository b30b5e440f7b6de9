#pragma once
// What each path handed to the queue became.
#include <map>
#include <string>
#include <variant>

#include "codec/codec.hpp"

namespace quenlo::features::mf {

// ---------------------------------------------------------------- FileAddStatus

namespace add_status {
struct Added {
  std::string id;
  bool operator==(const Added&) const = default;
};
template <class = void>
auto describe(codec::of<Added>) { return codec::record("Added", codec::field("id", &Added::id)); }
// A record with this path is queued already; id is that record's.
struct AlreadyExists {
  std::string id;
  bool operator==(const AlreadyExists&) const = default;
};
template <class = void>
auto describe(codec::of<AlreadyExists>) {
  return codec::record("AlreadyExists", codec::field("id", &AlreadyExists::id));
}
struct Skipped {
  std::string reason;  // "file-extension-missing" or "media-type-unknown"
  bool operator==(const Skipped&) const = default;
};
template <class = void>
auto describe(codec::of<Skipped>) {
  return codec::record("Skipped", codec::field("reason", &Skipped::reason));
}
}  // namespace add_status

using FileAddStatus = std::variant<add_status::Added, add_status::AlreadyExists, add_status::Skipped>;

namespace add_status {
template <class = void>
auto describe(codec::of<FileAddStatus>) {
  return codec::tagged("type", "FileAddStatus", codec::variant<Added>("Added"),
                       codec::variant<AlreadyExists>("AlreadyExists"), codec::variant<Skipped>("Skipped"));
}
}  // namespace add_status

// By the path of each supported file.
using FileAddStatusMap = std::map<std::string, FileAddStatus>;

}  // namespace quenlo::features::mf
