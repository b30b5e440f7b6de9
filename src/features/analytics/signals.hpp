#pragma once
// Signal reports. The last watched signal of a run is written, with the time,
// to the recovery file; the next start reads the file, deletes it and reports
// what it held.
//
// SIGABRT and SIGBUS end the process, so their handler writes the file itself
// before the process goes down. SIGTERM is a request to quit: it is handed to
// the signal thread, which records it and then passes the request on.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/analytics/events/events.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics::signals {

using corvane::config::models::AnalyticsConfig;

// <local data dir>/<package_name>/<signals_recovery_file_name>; creates the
// directory.
Result<std::string> recovery_file_path(const AnalyticsConfig& config);

// Removes the recovery file when it holds the record of `signal`: a SIGTERM
// whose quit went through is no crash to report at the next start.
void remove_signal_record(const AnalyticsConfig& config, int signal);

// Called on the signal thread once a SIGTERM has been recorded.
using QuitRequest = std::function<void()>;

// Works out the recovery path, registers the signals and starts the signal
// thread, which nobody joins. Everything happens before it returns, so a
// signal that arrives afterwards is recorded. Every failure is swallowed (no
// signal is watched then); the result says whether signals are watched.
// First it takes the previous run's record out of the file, for
// take_recovery_report, so that this run's own signals are never reported
// as the previous run's.
bool start_signal_listener(const AnalyticsConfig& config, QuitRequest on_quit);

// The signal facility: process-wide handlers that run an earlier handler of
// the signal too, and a socket pair through which queued signals wake a
// waiting thread. At most one exists at a time.
class SignalWatch {
 public:
  // `queued` signals are marked pending and wake wait(). `fatal` signals get
  // their record written to `recovery_path` inside the handler, then their
  // default action back, and are raised again, so they still end the process.
  static Result<std::unique_ptr<SignalWatch>> install(std::string recovery_path, std::span<const int> queued,
                                                      std::span<const int> fatal);
  // Puts the earlier handlers back.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until a queued signal arrived; the pending ones, in increasing
  // number, each once however often it was delivered. Empty when a wake-up
  // found nothing new; nullopt once the facility is closed.
  std::optional<std::vector<int>> wait();
  // Closes the facility: wait() returns nullopt from now on, also to a
  // thread that is blocked in it. The handlers stay until destruction.
  void close();

  const std::string& recovery_path() const { return path_; }

 private:
  SignalWatch() = default;
  std::string path_;
  std::vector<int> signals_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Writes the record of `signal` at the current time to `path`: one line
// "signal=<n> timestamp=<seconds since the epoch>", without a line feed,
// through a temporary file and a rename so that a reader never sees half a
// line. Only async-signal-safe calls. False when it could not be written.
bool write_recovery_record(const char* path, int signal) noexcept;

// The signal thread's loop: each wake-up writes the pending signals in
// increasing number; a SIGTERM among them is then passed to `on_quit`.
// Ends when the facility is closed, which the running program never does.
void signal_listener_thread(std::shared_ptr<SignalWatch> watch, QuitRequest on_quit);

// ---------------------------------------------------------------- next start

// Why the recovery file could not be read.
struct ReadFailure {
  std::string kind;               // "NotFound", "PermissionDenied", "InvalidData", ...
  std::optional<int> os_code;     // the system's error number, when the system failed
  std::string message;
  // "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }" or
  // "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"
  std::string describe() const;
};

// The largest recovery file that is read; the real one is a few dozen bytes.
inline constexpr std::size_t kRecoveryFileCap = 4096;

// The whole file as UTF-8 text, refused beyond `cap` bytes.
std::expected<std::string, ReadFailure> read_capped_text(const std::string& path,
                                                         std::size_t cap = kRecoveryFileCap);

// The report of one read of the recovery file.
events::SignalRecovery signal_recovery_event(const std::expected<std::string, ReadFailure>& read);

// Reads and deletes the recovery file; nothing when there was none (or its
// path cannot be worked out). Once the signal listener has started, the
// record it took from the file beforehand is given instead, once.
runtime::Task<std::optional<events::SignalRecovery>> take_recovery_report(AnalyticsConfig config);

// The task of the next start: takes the report and tracks it.
runtime::Task<void> read_recovery_file(const shell::App& app, AnalyticsConfig config);

}  // namespace quenlo::features::analytics::signals
