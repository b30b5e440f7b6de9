#pragma once
// What the media-files side hears about a job, in the order it happened.
#include <cstdint>
#include <string>

namespace quenlo::features::ext::engine {

struct JobEvent {
  enum class Kind : std::uint8_t {
    Changed,  // queued, pending or running
    Completed,
    TaskEnded,
    Failed,
  };
  std::string job_id;
  Kind kind = Kind::Changed;
  bool operator==(const JobEvent&) const = default;
};

}  // namespace quenlo::features::ext::engine
