#pragma once
// How often the queue's state goes to the windows while files only make
// progress: a running file's progress ticks are held back to a pace a person
// can follow, the newest value going out at the end of each interval, while
// every other change of a job goes out at once, in order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "features/ext/engine/job/job.hpp"

namespace quenlo::features::mf {

// Ten states a second while files only make progress: faster than that the
// percentages only blur, and each state carries the whole list.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs the callable once, after the delay, on any thread.
  using After = std::function<void(Clock::duration, std::function<void()>)>;

  struct Options {
    std::chrono::milliseconds interval = kProgressInterval;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // On the process's runtime when empty.
    After after;
  };

  // `emit` sends the queue's state; it is called without a lock held and may
  // run on the timer's thread.
  ProgressPace(Options options, std::function<void()> emit);
  ~ProgressPace();
  ProgressPace(const ProgressPace&) = delete;
  ProgressPace& operator=(const ProgressPace&) = delete;

  // The job of `id` changed (none: it left the table). Another tick of a file
  // already running at the same stage is a progress tick; anything else is a
  // change of state.
  void job_changed(const std::string& id, const std::optional<ext::engine::Job>& job);
  // Sends the state now.
  void emit_now();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlo::features::mf
