#pragma once
// Installs the dependencies the manifest asks for: one fresh directory each,
// the archive from its primary location or else its fallback, each with
// retries, unpacked with retries, the executable's checksum checked and the
// record written. Progress goes out as whole snapshots of the map name →
// status on the caller's channel. The same module carries the reinstall
// command's event "dependencies-reinstall-status".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/bootstrap/status/status.hpp"
#include "features/deps/provider.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "service/archiver/archiver.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::deps::downloader {

using bootstrap::DownloaderStatus;
using bootstrap::DownloaderStatuses;
using provider::ExecutableDependency;
using provider::ValidationStatuses;

inline constexpr std::string_view kReinstallStatusEvent = "dependencies-reinstall-status";

// The busy flag, held: released by release() or when the claim goes away,
// whichever comes first, so every path of its holder gives it back.
class Claim {
 public:
  explicit Claim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  Claim(Claim&& other) noexcept : flag_(std::move(other.flag_)) {}
  Claim& operator=(Claim&&) = delete;
  ~Claim() { release(); }
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The map of one call and the caller's channel, shared by its tasks.
class StatusBoard {
 public:
  explicit StatusBoard(runtime::Sender<DownloaderStatuses> sender) : sender_(std::move(sender)) {}
  void set(const std::string& name, DownloaderStatus status);
  DownloaderStatuses snapshot() const;
  // Waits for room; a closed channel is ignored.
  runtime::Task<void> publish() const;
  // Dropped when the channel has no room.
  void offer() const;

 private:
  mutable std::mutex m_;
  DownloaderStatuses statuses_;
  runtime::Sender<DownloaderStatuses> sender_;
};

// Turns the archive service's reports for one dependency into its statuses:
// START, SUCCESS and ERROR wait for room, PROGRESS is dropped without it.
std::shared_ptr<service::archiver::Observer> observe(std::shared_ptr<StatusBoard> board, std::string name);

DownloaderStatus from_archiver_event(const service::archiver::ArchiverEvent& event);

// Copies share the flag and the provider.
class Downloader {
 public:
  Downloader(shell::App& app, std::shared_ptr<provider::Provider> provider,
             std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false))
      : app_(&app), provider_(std::move(provider)), in_progress_(std::move(in_progress)) {}
  static std::shared_ptr<Downloader> managed(const shell::App& app);

  // An atomic exchange: nothing when someone else holds the flag, and then
  // nothing changes.
  std::optional<Claim> claim() const;
  bool in_progress() const { return in_progress_->load(); }

  // Every dependency of the list not already valid, each name once (at its
  // first entry), in tasks of their own. The all-SUCCESS map, or the first
  // failure collected once every task has ended. Claims nothing.
  runtime::Task<Result<DownloaderStatuses>> force_download_all(std::vector<ExecutableDependency> dependencies,
                                                               ValidationStatuses validated,
                                                               runtime::Sender<DownloaderStatuses> sender) const;

  shell::App& app() const { return *app_; }
  const provider::Provider& provider() const { return *provider_; }
  // The transfer bounds; tests shorten them.
  void set_download_options(service::archiver::DownloadOptions options) { download_options_ = options; }

  // One dependency: its directory made afresh, the archive fetched and
  // unpacked, the executable checked and the record written.
  runtime::Task<Result<void>> download_dependency(std::string directory, ExecutableDependency dependency,
                                                  std::shared_ptr<StatusBoard> board) const;

 private:
  runtime::Task<bool> is_already_valid(const ExecutableDependency& dependency,
                                       const ValidationStatuses& validated) const;
  // Everything after the fresh directory: download, unpacking, checksum, record.
  runtime::Task<Result<void>> install(ExecutableDependency dependency, std::string own, std::string archive,
                                      std::shared_ptr<StatusBoard> board) const;
  runtime::Task<Result<void>> download_with_retries(const std::string& name, const std::string& url,
                                                    const std::string& archive,
                                                    std::shared_ptr<StatusBoard> board) const;
  runtime::Task<void> report_dependency_failure(const std::string& name, std::uint64_t index, const Error& failure,
                                                std::size_t count, std::shared_ptr<StatusBoard> board) const;
  struct Outcome {
    std::string name;
    std::uint64_t index = 0;
    Result<void> result;
  };
  static runtime::Task<Outcome> download_task(Downloader self, std::string directory, ExecutableDependency dependency,
                                              std::uint64_t index, ValidationStatuses validated,
                                              std::shared_ptr<StatusBoard> board);

  shell::App* app_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<std::atomic<bool>> in_progress_;
  service::archiver::DownloadOptions download_options_;
};

// Removes the file when it is there; every failure is ignored.
runtime::Task<void> remove_archive_if_exists(std::string path);

// ---------------------------------------------------------------- reinstall events

struct ReinstallStatus {
  enum class Type { Started, Validation, Downloading, Success, Error };
  Type type = Type::Started;
  std::string operation_id;
  std::optional<std::string> dependency_name;
  bool is_after_downloading = false;     // Validation only
  ValidationStatuses validation;         // Validation only
  DownloaderStatuses downloading;        // Downloading only
  std::string message;                   // Error only
  std::string details;                   // Error only
};

// "type", "operationId", "dependencyName", then the kind's members; nested
// statuses "type" first, map entries in name order, percentages in their
// shortest 32-bit form.
std::string to_json_text(const ReinstallStatus& status);

void emit_reinstall_status(shell::App& app, const ReinstallStatus& status);

// Each snapshot as a VALIDATION (or DOWNLOADING) event until the channel closes.
runtime::Task<void> forward_reinstall_validation(shell::App& app, std::string operation_id,
                                                 std::optional<std::string> dependency_name, bool is_after_downloading,
                                                 runtime::Receiver<ValidationStatuses> receiver);
runtime::Task<void> forward_reinstall_download(shell::App& app, std::string operation_id,
                                               std::optional<std::string> dependency_name,
                                               runtime::Receiver<DownloaderStatuses> receiver);

}  // namespace quenlo::features::deps::downloader
