#pragma once
// Clipboard auto-compression: while on, a tick every 500 ms compares the
// clipboard's change count with the last one seen and hands what a new
// content holds to the queue as the clipboard monitor's files. The content
// present when it starts is never taken.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "error/error.hpp"
#include "runtime/scope.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediaclipboard {

class Handler;

inline constexpr std::chrono::milliseconds kMonitorInterval{500};

struct RuntimeState {
  std::optional<std::int64_t> last_change_count;
  // Canonical paths that we put on the clipboard ourselves.
  std::set<std::filesystem::path> ignore_next_paths;
  std::shared_ptr<runtime::TaskScope> monitor_task;
};

// Shared by every copy of the handler.
struct MonitorState {
  std::mutex mutex;
  RuntimeState state;
  // The phase of the last combined state handled (see outputs.hpp).
  std::uint8_t last_observed_phase = 0;
  runtime::AsyncMutex processing;
};

// Starts or stops the monitor; starting twice keeps the one running.
Result<void> set_monitor_enabled(const std::shared_ptr<Handler>& handler, bool enabled);

// One tick of the loop, for the loop and for tests.
runtime::Task<Result<void>> monitor_tick(std::shared_ptr<Handler> handler);

// Our own outputs come back by their canonical paths, whatever link led
// there; a path that cannot be resolved stays as it is. Blocking.
std::filesystem::path canonical_or_same(const std::string& path);

}  // namespace quenlo::features::mediaclipboard
