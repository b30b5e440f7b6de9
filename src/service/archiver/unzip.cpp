#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "service/archiver/archiver.hpp"
#include "service/archiver/zip.hpp"
#include "utils/owned_fd.hpp"

namespace quenlo::service::archiver {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBuffer = 128 * 1024;

Error errno_error(int err) { return Error::msg(std::strerror(err)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using utils::OwnedFd;

// The enclosed-name rule, then the name resolved lexically: the components
// below the destination, or nothing when the name would leave it.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Opens the directory at `parts` below `destination`, creating what is
// missing, one component at a time and never through a link: a link planted
// in the destination or made by an earlier entry cannot carry a write out.
Result<OwnedFd> open_directory(const fs::path& destination, std::span<const std::string> parts) {
  std::error_code ec;
  fs::create_directories(destination, ec);  // the destination itself may lie under a link
  if (ec) return fail(Error::msg(ec.message()));
  OwnedFd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(errno_error(errno));
  for (const auto& part : parts) {
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_error(errno));
    OwnedFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(errno_error(errno));
    dir = std::move(next);
  }
  return dir;
}

// The permission bits the entry asks for, by the host system that wrote it.
std::optional<mode_t> mode_of(const zip::Entry& entry) {
  const std::uint32_t attributes = entry.external_attributes;
  if (attributes == 0) return std::nullopt;
  switch (entry.version_made_by >> 8) {
    case 3:  // Unix
      return static_cast<mode_t>(attributes >> 16);
    case 0: {  // MS-DOS
      mode_t mode = (attributes & 0x10) ? 040775 : 0100664;
      if (attributes & 0x01) mode &= 0555;
      return mode;
    }
    default:
      return std::nullopt;
  }
}

// The most an entry of `compressed` bytes may give.
std::uint64_t ratio_allowance(std::uint64_t compressed, const zip::Limits& limits) {
  const std::uint64_t most = compressed > std::numeric_limits<std::uint64_t>::max() / limits.max_ratio
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : compressed * limits.max_ratio;
  return std::max(most, limits.ratio_floor);
}

// The failure of an archive that passed one of its bounds: the archive, the
// entry when one is to blame, the bound, what the archive asked and the limit.
std::string limit_message(const fs::path& archive, std::optional<size_t> index, const zip::LimitExceeded& limit) {
  std::string message = "archiver-unzip-limit-exceeded path=" + archive.string();
  if (index) message += fmt::format(" index={}", *index);
  message += " bound=" + limit.bound;
  if (limit.value) message += fmt::format(" value={}", *limit.value);
  return message + fmt::format(" limit={}", limit.limit);
}

// A step's result with the step's context; a bound the reader found passed
// is named with the archive instead, as the outermost message.
template <class T>
Result<T> in_step(Result<T> r, const fs::path& archive, std::optional<size_t> index, std::string_view context) {
  if (r) return r;
  if (const auto* limit = r.error().template find<zip::LimitExceeded>()) {
    std::string named = limit_message(archive, index, *limit);
    return fail(std::move(r).error().context(std::move(named)));
  }
  return with_context(std::move(r), context);
}

// A file being written is removed unless it was finished: no part of an
// entry is left looking like the whole.
class Unfinished {
 public:
  Unfinished(int dir, const char* name) : dir_(dir), name_(name) {}
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished() {
    if (name_ != nullptr) ::unlinkat(dir_, name_, 0);
  }
  void finished() { name_ = nullptr; }

 private:
  int dir_;
  const char* name_;
};

Result<void> write_all(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// The outcome of the blocking job, kept apart from a failure to run it.
struct JobOutcome {
  Result<void> result;
};

runtime::Task<void> forward_then_close(runtime::Receiver<UnzipProgress> receiver, std::shared_ptr<Observer> observer,
                                       runtime::Sender<char> done) {
  co_await forward_unzip_progress(std::move(receiver), std::move(observer));
  // Releasing `done` tells unzip that every event went out.
  const runtime::Sender<char> released = std::move(done);
}

}  // namespace

Result<void> unzip_blocking(const fs::path& archive, const fs::path& destination,
                            runtime::Sender<UnzipProgress> progress) {
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return fail(errno_error(errno).context("archiver-unzip-open-archive path=" + archive.string()));
  const zip::Limits limits;
  const zip::Archive zip = TRY(in_step(zip::Archive::read(archive_fd, limits), archive, std::nullopt,
                                       "archiver-unzip-read-archive path=" + archive.string()));
  const auto& entries = zip.entries();

  // The declared sizes against the bounds, before anything is written; the
  // reader then holds each entry's output to its declared size.
  std::uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    TRY_CTX(zip.check(i), fmt::format("archiver-unzip-size-entry index={}", i));
    const zip::Entry& entry = entries[i];
    const std::uint64_t allowed = ratio_allowance(entry.compressed_size, limits);
    if (entry.uncompressed_size > allowed)
      return fail(limit_message(archive, i, {.bound = "entry-ratio", .value = entry.uncompressed_size, .limit = allowed}));
    total = saturating_add(total, entry.uncompressed_size);
  }
  if (total > limits.max_total_bytes)
    return fail(limit_message(archive, std::nullopt,
                              {.bound = "total-bytes", .value = total, .limit = limits.max_total_bytes}));
  if (const std::uint64_t allowed = ratio_allowance(zip.size(), limits); total > allowed)
    return fail(limit_message(archive, std::nullopt, {.bound = "archive-ratio", .value = total, .limit = allowed}));
  (void)progress.try_send(UnzipProgress{.total_bytes = total, .extracted_bytes = 0});

  std::vector<std::uint8_t> buffer(kCopyBuffer);
  std::uint64_t extracted_before = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    auto reader = TRY(in_step(zip.open(i), archive, i, fmt::format("archiver-unzip-entry index={}", i)));
    // Archives written on Windows separate with "\".
    std::string name = entry.name;
    std::ranges::replace(name, '\\', '/');
    const auto parts = enclosed_components(name);
    if (!parts) return fail(fmt::format("archiver-unzip-invalid-entry-path index={}", i));
    fs::path output = destination;
    for (const auto& part : *parts) output /= part;

    if (name.ends_with('/')) {
      TRY_CTX(open_directory(destination, *parts), "archiver-unzip-create-dir path=" + output.string());
      continue;
    }
    const std::string create_file = "archiver-unzip-create-file path=" + output.string();
    if (parts->empty()) return fail(Error::msg("is the destination itself").context(create_file));
    const std::span<const std::string> above(parts->data(), parts->size() - 1);
    const OwnedFd parent =
        TRY_CTX(open_directory(destination, above), "archiver-unzip-create-parent path=" + output.parent_path().string());
    // A read-only file left by an earlier attempt would refuse to be truncated.
    const char* leaf = parts->back().c_str();
    if (::unlinkat(parent.get(), leaf, 0) != 0 && errno != ENOENT) return fail(errno_error(errno).context(create_file));
    OwnedFd file(::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail(errno_error(errno).context(create_file));
    Unfinished unfinished(parent.get(), leaf);

    const std::string read_file = "archiver-unzip-read-file path=" + output.string();
    std::uint64_t written = 0;
    while (true) {
      const size_t n = TRY(in_step(reader->read(std::span(buffer)), archive, i, read_file));
      if (n == 0) break;
      TRY_CTX(write_all(file.get(), buffer.data(), n), "archiver-unzip-write-file path=" + output.string());
      written = saturating_add(written, n);
      (void)progress.try_send(
          UnzipProgress{.total_bytes = total, .extracted_bytes = saturating_add(extracted_before, written)});
    }
    // Never a setuid or setgid file from an archive.
    if (const auto mode = mode_of(entry); mode && ::fchmod(file.get(), *mode & 0777) != 0)
      return fail(errno_error(errno).context("archiver-unzip-set-permissions path=" + output.string()));
    if (file.close() != 0) return fail(errno_error(errno).context("archiver-unzip-write-file path=" + output.string()));
    unfinished.finished();
    extracted_before = saturating_add(extracted_before, written);
  }
  return {};
}

runtime::Task<void> forward_unzip_progress(runtime::Receiver<UnzipProgress> receiver,
                                           std::shared_ptr<Observer> observer) {
  bool started = false;
  while (true) {
    std::optional<UnzipProgress> message = co_await receiver.recv();
    if (!message) break;
    if (message->total_bytes != 0 && message->extracted_bytes != 0) {
      observer->offer(Progress{
          .percentage = static_cast<float>(message->extracted_bytes) / static_cast<float>(message->total_bytes) * 100.0F,
          .processed_bytes = message->extracted_bytes,
          .total_bytes = message->total_bytes});
    } else if (!started) {
      started = true;
      ArchiverEvent event = Started{.total_bytes = message->total_bytes};
      co_await observer->deliver(std::move(event));
    }
  }
}

runtime::Task<Result<void>> unzip(fs::path archive, fs::path destination, std::shared_ptr<Observer> observer) {
  auto [sender, receiver] = runtime::channel<UnzipProgress>(1);
  auto [done_sender, done] = runtime::channel<char>(1);
  runtime::spawn(forward_then_close(std::move(receiver), observer, std::move(done_sender)));
  // The job owns the sending end and drops it when it returns, which ends the forwarding task.
  auto job = [archive = std::move(archive), destination = std::move(destination),
              sender = std::move(sender)]() mutable {
    return JobOutcome{unzip_blocking(archive, destination, std::move(sender))};
  };
  Result<JobOutcome> joined = co_await runtime::spawn_blocking(std::move(job));
  // Started and every Progress that got through go out before the outcome.
  std::optional<char> ended = co_await done.recv();
  (void)ended;

  std::string details;
  if (!joined) {
    details = "archiver-spawn-unzip-error: " + joined.error().message();
  } else if (!joined->result) {
    details = "archiver-unzip-error: " + joined->result.error().message();
  } else {
    ArchiverEvent finished = Finished{};
    co_await observer->deliver(std::move(finished));
    co_return Result<void>{};
  }
  ArchiverEvent failed = Failed{.details = details};
  co_await observer->deliver(std::move(failed));
  co_return fail(details);
}

}  // namespace quenlo::service::archiver
