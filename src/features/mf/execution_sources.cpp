/*
 * Keeps a map from file id to execution source, with each operation run as one callback under the
 * map's lock. The map sits behind a shared pointer, so copies of the object see the same entries.
 */
#include "features/mf/execution_sources.hpp"

#include "utils/locked.hpp"

namespace quenlo::features::mf {

namespace {
constexpr std::string_view kLock = "media-files-handler-execution-sources-poisoned";
using features::analytics::events::execution_source::Triggered;
}  // namespace

struct ExecutionSources::Sources {
  utils::Locked<Map> map;
};

ExecutionSources::ExecutionSources() : sources_(std::make_shared<Sources>()) {}

Result<void> ExecutionSources::set(const std::string& id, MediaFileExecutionSource source) {
  return sources_->map.with(kLock, [&](Map& map) { map.insert_or_assign(id, std::move(source)); });
}

Result<void> ExecutionSources::set_triggered(const std::vector<std::string>& ids,
                                             const MediaFilesTriggerSource& source) {
  // One hold of the lock covers the whole list, so a reader never sees a trigger recorded for only
  // part of its files.
  return sources_->map.with(kLock, [&](Map& map) {
    for (const auto& id : ids) map.insert_or_assign(id, Triggered{source});
  });
}

Result<std::optional<MediaFileExecutionSource>> ExecutionSources::get(std::string_view id) const {
  // Returns a copy made under the lock, so it outlives later changes. An unknown id gives an empty
  // optional, not a failure.
  return sources_->map.with(kLock, [&](const Map& map) -> std::optional<MediaFileExecutionSource> {
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

Result<void> ExecutionSources::erase(std::string_view id) {
  return sources_->map.with(kLock, [&](Map& map) { map.erase(std::string(id)); });
}

}  // namespace quenlo::features::mf
