#pragma once
// Tells a person or a script watching standard error when the start is over,
// as the socket's line tells where to connect: one line, "quenlo-ready" once
// the bootstrap run answered "SUCCESS" and the initialisation task ended, or
// "quenlo-start-failed <id>" with the id of the first error reported, as soon
// as the start cannot succeed. Only the first end is told.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/fwd.hpp"

namespace quenlo::lib {

inline constexpr std::string_view kReadyLine = "quenlo-ready";
inline constexpr std::string_view kStartFailedLine = "quenlo-start-failed";

// Writes `line` and a line break to standard error in one write.
void print_start_line(std::string_view line);

class StartReport {
 public:
  using Print = std::function<void(std::string_view line)>;
  explicit StartReport(Print print);

  // Listens to the bootstrap's statuses on `app` (which outlives its listeners).
  static void install(shell::App& app, std::shared_ptr<StartReport> report);

  // Each error report, in order; only those before the end count.
  void error_reported(std::string_view id);
  // A bootstrap status's "type": "SUCCESS", one that ends in "_ERROR", or
  // one on the way, which changes nothing.
  void bootstrap_status(std::string_view type);
  // The initialisation task ended; `bootstrap_started` is false when the
  // bootstrap never began its run, so no status will come.
  void initialisation_ended(bool bootstrap_started);

 private:
  void fail_locked();

  Print print_;
  std::mutex mutex_;
  std::optional<std::string> first_error_;
  bool succeeded_ = false;
  bool initialised_ = false;
  bool said_ = false;
};

}  // namespace quenlo::lib
