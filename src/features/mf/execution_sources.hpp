#pragma once
// How each queued file came to run, kept per file id for the usage events: a
// trigger records its source for every file it finds, a file added while
// jobs run records that it was queued then.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "features/analytics/media_payloads.hpp"

namespace quenlo::features::mf {

using features::analytics::events::MediaFileExecutionSource;
using features::analytics::events::MediaFilesTriggerSource;

// Every failure is "media-files-handler-execution-sources-poisoned".
class ExecutionSources {
 public:
  using Map = std::unordered_map<std::string, MediaFileExecutionSource>;

  ExecutionSources();

  Result<void> set(const std::string& id, MediaFileExecutionSource source);
  // `Triggered` with the source for each id, replacing what was there.
  Result<void> set_triggered(const std::vector<std::string>& ids, const MediaFilesTriggerSource& source);
  Result<std::optional<MediaFileExecutionSource>> get(std::string_view id) const;
  // An absent id is fine.
  Result<void> erase(std::string_view id);

 private:
  struct Sources;
  std::shared_ptr<Sources> sources_;
};

}  // namespace quenlo::features::mf
