/*
 * Replaces a document on disk so that a reader finds either the old text or the new, not a part of
 * it. Writer::write holds the mutex, skips text equal to the last it stored and sends replace_file
 * to a blocking thread. replace_file compares with the file, then fills a temporary file beside it
 * and renames that over the document. The remembered text changes only after this succeeds, so a
 * failed write is tried in full at the next call.
 */
#include "features/shareddata/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "corvane/path.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"

namespace quenlo::features::shareddata {
namespace {

// Bounds the retries when a temporary name is already taken; other errors end the loop at once.
constexpr int kTempNameAttempts = 65536;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// Nothing when the file does not exist.
Result<std::optional<std::string>> read_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno).context("shared-data-file-read path=" + path));
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return fail(os_error(err).context("shared-data-file-read path=" + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// write may take fewer bytes than it is given: if 4 of 10 go out, the next round starts at offset
// 4 with 6 left. A call interrupted by a signal is repeated.
Result<void> write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context("shared-data-temp-file-write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace detail {

Result<bool> replace_file(const std::string& path, const std::string& text) {
  auto existing = TRY(read_existing(path));
  // Equal text leaves the file untouched, its modification time included.
  if (existing && *existing == text) return true;

  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return fail("shared-data-file-parent-missing");
  TRY_CTX(corvane::path::blocking::create_dir_all(dir), "fs-create-dir-error", "shared-data-parent-create path=" + dir);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    auto suffix = utils::random::random_alphanumeric(6);
    if (!suffix) return fail(Error::msg("random generator failed").context("shared-data-temp-file-create path=" + dir));
    // In the document's own directory, because rename cannot move a file to another file system.
    temp = dir + "/.tmp" + *suffix;
    // O_EXCL makes a taken name fail with EEXIST, so no existing file is overwritten and the loop
    // draws another suffix. The mode 0600 stays with the file through the rename.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(os_error(errno).context("shared-data-temp-file-create path=" + dir));
  }
  if (fd < 0)
    return fail(Error::msg("too many temporary files exist").context("shared-data-temp-file-create path=" + dir));

  // A temporary file that cannot become the document is removed.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd, text); !w) return abandon(std::move(w).error());
  // The data must be on disk before the rename; otherwise a crash could leave the document's name
  // on a file without its contents.
  if (::fsync(fd) != 0) return abandon(os_error(errno).context("shared-data-temp-file-sync"));
  // After close, even a failed one, the descriptor must not be closed again, so abandon can't be
  // used from here on.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error(err).context("shared-data-temp-file-sync"));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error(err).context("shared-data-file-persist path=" + path));
  }
  return false;
}

}  // namespace detail

Result<std::shared_ptr<Writer>> Writer::create(const shell::App& app) {
  std::string path = TRY_CTX(corvane::path::resolve_string(kDocumentFileName, corvane::path::BaseDirectory::AppLocalData),
                            "shared-data-file-path-resolve");
  return std::make_shared<Writer>(app, std::move(path));
}

std::shared_ptr<Writer> Writer::managed(const shell::App& app) { return app.state().get<Writer>(); }

runtime::Task<Result<void>> Writer::write(std::string text) {
  // Held until the coroutine ends, across the blocking job too, so the file and last_written_
  // change in step.
  runtime::AsyncMutex::Guard guard = co_await mutex_.lock();
  if (last_written_ && *last_written_ == text) co_return Result<void>{};
  const std::string path = path_;
  // The job has its own copies and does not touch the writer; text is still needed below.
  auto job = [path, text] { return detail::replace_file(path, text); };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(job)));
  // Also reached when the file already held the text, which spares the next equal call a read.
  last_written_ = std::move(text);
  co_return Result<void>{};
}

}  // namespace quenlo::features::shareddata
