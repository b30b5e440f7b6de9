#pragma once
// The archive service: fetch a URL into a file and extract a ZIP archive into
// a directory, each reporting progress to the caller's observer. It knows
// nothing of what it fetches or extracts; every failure's outermost message
// begins with "archiver-".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "service/http/http.hpp"

namespace quenlo::service::archiver {

struct Started {
  std::uint64_t total_bytes = 0;  // 0 when unknown
};
struct Progress {
  float percentage = 0;
  std::uint64_t processed_bytes = 0;
  std::uint64_t total_bytes = 0;
};
struct Finished {};
struct Failed {
  std::string details;
};
using ArchiverEvent = std::variant<Started, Progress, Finished, Failed>;

// Receives the events of one download or extraction, possibly from two tasks
// (an extraction's Started comes from its forwarding task).
class Observer {
 public:
  virtual ~Observer() = default;
  // Started, Finished and Failed: the service waits until this has completed.
  virtual runtime::Task<void> deliver(ArchiverEvent event) = 0;
  // Never waits: a receiver without room drops the report.
  virtual void offer(Progress progress) = 0;
};

// What the extraction tells its forwarding task.
struct UnzipProgress {
  std::uint64_t total_bytes = 0;
  std::uint64_t extracted_bytes = 0;
};

struct DownloadOptions {
  // Read timeout 60 s (no byte for that long), 10 s to connect, 30 min in
  // all; an archive of at most 2 GiB.
  http::Options http{.limits = {.connect = std::chrono::seconds(10),
                                .stall = std::chrono::seconds(60),
                                .total = std::chrono::minutes(30)},
                     .ca_file = {},
                     .max_body_bytes = std::uint64_t{2} << 30};
};

// Fetches `url` into `destination`. Only status 200 is a download; the file is
// created after that status arrived, and written chunk by chunk as the body
// arrives. Reports Started (waiting) and, when the length is known, Progress.
// A partial file of a failed call stays for the caller to remove.
runtime::Task<Result<void>> download(std::string url, std::filesystem::path destination,
                                     std::shared_ptr<Observer> observer, DownloadOptions options = {});

// Extracts `archive` into `destination` on the blocking pool, reporting
// Started and Progress through the forwarding task and then Finished or
// Failed, in that order.
runtime::Task<Result<void>> unzip(std::filesystem::path archive, std::filesystem::path destination,
                                  std::shared_ptr<Observer> observer);

// The extraction itself; only on the blocking pool. Writes stay inside
// `destination` and create no links.
Result<void> unzip_blocking(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            runtime::Sender<UnzipProgress> progress);

// Turns the extraction's messages into Started and Progress until the channel closes.
runtime::Task<void> forward_unzip_progress(runtime::Receiver<UnzipProgress> receiver,
                                           std::shared_ptr<Observer> observer);

}  // namespace quenlo::service::archiver
