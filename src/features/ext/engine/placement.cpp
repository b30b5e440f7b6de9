#include "features/ext/engine/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/ext/engine/output_files.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace fs_path = corvane::path;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stem and, after the last dot that does not start the name, the extension.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
    return {name.substr(0, dot), name.substr(dot + 1)};
  return {name, std::nullopt};
}

// `name` in the directory of `path` ("name" alone for a path without one).
std::string beside(const std::string& path, const std::string& name) {
  return path.find('/') == std::string::npos ? name : parent_of(path) + "/" + name;
}

}  // namespace

namespace media_file {

Result<std::string> backup_path(std::string_view final_path, std::int64_t unix_seconds, unsigned attempt) {
  const std::string path(final_path);
  const std::string name = name_of(path);
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("postprocess-files-backup-existing-final-output-file-stem path={}", final_path));
  const auto [stem, extension] = split_name(name);
  std::string backup = fmt::format("{} - BACKUP {}", stem, unix_seconds);
  if (attempt > 1) backup += fmt::format(" ({})", attempt);
  if (extension) backup += "." + *extension;
  const std::string out = beside(path, backup);
  if (!utils::is_valid_utf8(out))
    return fail(fmt::format("postprocess-files-backup-existing-final-output-path-to-str path={}", utils::utf8_lossy(out)));
  return out;
}

}  // namespace media_file

namespace placement {
namespace {

using Outcome = Replacement::Outcome;

constexpr std::string_view kPlace = "finalize-output-file-candidate";
constexpr std::string_view kPartPrefix = ".quenlo-";
constexpr std::string_view kPartSuffix = ".part";

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

InputIdentity identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Job ids name files of their own: one plain component.
bool valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// ".quenlo-<job id>-<n>.part": nothing else is ever removed as a leftover.
bool is_part_of(std::string_view name, std::string_view job_id) {
  const std::string prefix = std::string(kPartPrefix) + std::string(job_id) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(kPartSuffix)) return false;
  const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - kPartSuffix.size());
  if (number.empty()) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  return true;
}

// Moves `from` to `to` unless something is there; 0 or the error number.
int move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without no-replace renames: a hard link never replaces.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

Error rename_error(int err, const std::string& from, const std::string& to) {
  return os_error(err).context(fmt::format("fs-rename-error from={} to={}", from, to));
}

// Moves `from` to the first name of `name(1)`, `name(2)` ... that nothing
// holds; the name it took.
template <class Name>
Result<std::string> move_to_free_name(const std::string& from, Name name) {
  for (unsigned n = 1;; ++n) {
    const std::string to = TRY(name(n));
    const int err = move_no_replace(from, to);
    if (err == 0) return to;
    if (err != EEXIST || n >= 10000) return fail(rename_error(err, from, to));
  }
}

Result<std::string> move_to_backup_name(const std::string& from, const std::string& final_path) {
  const std::int64_t seconds = static_cast<std::int64_t>(std::time(nullptr));
  return move_to_free_name(from, [&](unsigned n) { return media_file::backup_path(final_path, seconds, n); });
}

Result<std::string> move_to_counter_name(const std::string& from, const std::string& final_path) {
  return move_to_free_name(from, [&](unsigned n) -> Result<std::string> { return counter_path(final_path, n); });
}

// ---------------------------------------------------------------- the record of hidden copies

// The record of one job, locked: a record whose lock nobody holds belongs to
// a placement that ended or a program that is gone.
Result<std::pair<Fd, std::string>> lock_record(const std::string& job_id) {
  if (!valid_job_id(job_id)) return fail(fmt::format("placement-record-job-id-invalid id={}", job_id));
  const std::string dir = TRY(parts_record_directory());
  TRY(fs_path::blocking::create_dir_all(dir));
  const std::string path = dir + "/" + job_id;
  while (true) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error(errno).context(fmt::format("placement-record-open-error path={}", path)));
    int locked = 0;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return fail(os_error(errno).context(fmt::format("placement-record-lock-error path={}", path)));
    // The clean-up may have removed the file between the open and the lock.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return std::pair{std::move(fd), path};
  }
}

Result<void> record_part(int fd, const std::string& record, const std::string& part) {
  const std::string line = part + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(os_error(errno).context(fmt::format("placement-record-write-error path={}", record)));
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(os_error(errno).context(fmt::format("placement-record-write-error path={}", record)));
  return {};
}

// Removes the job's copies that the locked record names, then the record.
void clean_record(int fd, const std::string& record, const std::string& job_id) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    start = end + 1;
    struct stat st {};
    if (!part.starts_with('/') || !is_part_of(name_of(part), job_id)) continue;
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(part.c_str());
  }
  ::unlink(record.c_str());
}

// ---------------------------------------------------------------- copies across file systems

// A list or value of extended attributes, read into a buffer sized from it; a
// size that changed between the two calls is read again. Failures give errno.
template <class Read>
std::expected<std::vector<char>, int> read_attribute(Read read) {
  while (true) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::vector<char> buf(static_cast<std::size_t>(size));
    if (buf.empty()) return buf;
    const ssize_t got = read(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<std::size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

// Gives `out` every extended attribute of `in`, as a rename would keep them.
// Those the target file system cannot hold (or only a privileged process may
// set) are left out; a source without attributes has none.
Result<void> copy_attributes(int in, int out, const std::string& from, const std::string& to) {
  auto names = read_attribute([in](char* buf, std::size_t size) { return ::flistxattr(in, buf, size); });
  if (!names) {
    if (names.error() == ENOTSUP) return {};
    return fail(os_error(names.error()).context(fmt::format("fs-list-xattr-error path={}", from)));
  }
  for (std::size_t at = 0; at < names->size();) {
    const std::string name(names->data() + at);
    at += name.size() + 1;
    auto value =
        read_attribute([in, &name](char* buf, std::size_t size) { return ::fgetxattr(in, name.c_str(), buf, size); });
    if (!value) {
      // Removed since the list was read.
      if (value.error() == ENODATA) continue;
      return fail(os_error(value.error()).context(fmt::format("fs-get-xattr-error name={} path={}", name, from)));
    }
    if (::fsetxattr(out, name.c_str(), value->data(), value->size(), 0) == 0) continue;
    // ext4 answers E2BIG or ENOSPC for a value too large for its attribute
    // space: the output is worth more than the attribute.
    if (errno == ENOTSUP || errno == EPERM || errno == E2BIG || errno == ENOSPC) continue;
    return fail(os_error(errno).context(fmt::format("fs-set-xattr-error name={} path={}", name, to)));
  }
  return {};
}

// Copies the bytes, mode, times and extended attributes of `from` into a new
// `to`, synced.
Result<void> copy_file_synced(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error(err));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error(err));
  }
  int err = 0;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  Result<void> attributes;
  if (err == 0) {
    // The metadata steps ran on the source already.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    attributes = copy_attributes(in, out, from, to);
    if (attributes && ::fsync(out) != 0) err = errno;
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (!attributes) {
    ::unlink(to.c_str());
    return attributes;
  }
  if (err != 0) {
    ::unlink(to.c_str());
    return fail(os_error(err));
  }
  return {};
}

// The output ready to be renamed into the final directory: the temporary file
// itself, or, when the final directory is on another file system, a synced
// hidden copy there, named after the job and recorded until it is gone.
class Staged {
 public:
  static Result<Staged> make(const std::string& temporary, const std::string& final_path, const std::string& job_id) {
    Staged staged(temporary, job_id);
    struct stat src {}, dir {};
    const std::string parent = parent_of(final_path);
    if (::stat(temporary.c_str(), &src) != 0 || ::stat(parent.c_str(), &dir) != 0 || src.st_dev == dir.st_dev)
      return staged;
    const auto copy_context = [&](const std::string& to) {
      return fmt::format("finalize-output-file-copy from={} to={}", temporary, to);
    };
    staged.record_.emplace(TRY_CTX(lock_record(job_id), copy_context(parent)));
    for (unsigned n = 1; n < 1000; ++n) {
      const std::string part = fmt::format("{}/{}{}-{}{}", parent, kPartPrefix, job_id, n, kPartSuffix);
      if (::access(part.c_str(), F_OK) == 0) continue;
      TRY_CTX(record_part(staged.record_->first.get(), staged.record_->second, part), copy_context(part));
      TRY_CTX(copy_file_synced(temporary, part), copy_context(part));
      staged.source_ = part;
      staged.copied_ = true;
      return staged;
    }
    return fail(Error::msg("no free name").context(copy_context(parent)));
  }

  // The record goes with the move: only one owner cleans it.
  Staged(Staged&& other) noexcept
      : temporary_(std::move(other.temporary_)),
        job_id_(std::move(other.job_id_)),
        source_(std::move(other.source_)),
        copied_(other.copied_),
        record_(std::exchange(other.record_, std::nullopt)) {}
  Staged& operator=(Staged&&) = delete;
  // A copy that was not moved on is removed, with the record.
  ~Staged() {
    if (record_) clean_record(record_->first.get(), record_->second, job_id_);
  }

  const std::string& source() const { return source_; }
  bool copied() const { return copied_; }
  // The output is in place: the temporary file is only a leftover now.
  void placed() const {
    if (copied_) ::unlink(temporary_.c_str());
  }
  // Takes the output back from `at`, where it was moved from `source()`: a
  // copy is dropped, the temporary file goes back to its path.
  void take_back(const std::string& at) const {
    if (copied_) {
      ::unlink(at.c_str());
    } else {
      ::rename(at.c_str(), temporary_.c_str());
    }
  }

 private:
  Staged(const std::string& temporary, const std::string& job_id)
      : temporary_(temporary), job_id_(job_id), source_(temporary) {}

  std::string temporary_;
  std::string job_id_;
  std::string source_;
  bool copied_ = false;
  std::optional<std::pair<Fd, std::string>> record_;
};

// A failure of one output: it stays at its temporary path, which the error names.
std::string remains(std::string_view id, const std::string& temporary) {
  return fmt::format("{} path={}", id, temporary);
}

// Moves the staged output to the final path, backing up whatever holds it.
Result<void> move_onto(const Staged& staged, const std::string& final_path, const std::string& temporary) {
  for (int round = 0;; ++round) {
    auto taken = TRY_CTX(fs_path::blocking::exists(final_path), remains(kPlace, temporary));
    if (taken)
      TRY_CTX(move_to_backup_name(final_path, final_path),
              remains("postprocess-files-backup-existing-final-output", temporary));
    const int err = move_no_replace(staged.source(), final_path);
    if (err == 0) return {};
    // Something took the name since: back it up as well.
    if (err == EEXIST && round < 3) continue;
    return fail(rename_error(err, staged.source(), final_path).context(remains(kPlace, temporary)));
  }
}

bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The original went to `original`; the output lies at `output`. Checks that
// the file moved is the admitted one; otherwise gives it its name back and
// moves the output beside it.
Result<std::optional<Replacement>> confirm_original(const std::string& original, const std::string& output,
                                                    const std::string& input, const InputIdentity& admitted,
                                                    bool exchanged) {
  auto moved = identity_of(original);
  if (moved && *moved && **moved == admitted) return std::nullopt;
  if (exchanged) {
    if (::renameat2(AT_FDCWD, original.c_str(), AT_FDCWD, input.c_str(), RENAME_EXCHANGE) != 0)
      return fail(os_error(errno).context(fmt::format("fs-exchange-error from={} to={}", original, input)));
  } else if (const int err = move_no_replace(original, input); err != 0) {
    return fail(rename_error(err, original, input));
  }
  const std::string at = exchanged ? original : output;
  const std::string placed = TRY(move_to_counter_name(at, input));
  return Replacement{Outcome::InputChanged, placed, std::nullopt};
}

}  // namespace

Result<std::optional<InputIdentity>> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identity(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return fail(os_error(errno).context(fmt::format("fs-metadata-error path={}", path)));
}

std::string counter_path(std::string_view path, unsigned n) {
  const std::string p(path);
  const auto [stem, extension] = split_name(name_of(p));
  std::string name = fmt::format("{} {}", stem, n);
  if (extension) name += "." + *extension;
  return beside(p, name);
}

Result<void> place_output(const std::string& temporary, const std::string& final_path, const std::string& job_id) {
  auto staged = TRY_CTX(Staged::make(temporary, final_path, job_id), remains(kPlace, temporary));
  TRY(move_onto(staged, final_path, temporary));
  staged.placed();
  return {};
}

Result<Replacement> replace_input(const std::string& temporary, const std::string& input,
                                  const std::optional<InputIdentity>& admitted, const std::string& job_id) {
  auto now = TRY_CTX(identity_of(input), remains(kPlace, temporary));
  auto made = TRY_CTX(Staged::make(temporary, input, job_id), remains(kPlace, temporary));
  const Staged& staged = made;
  const auto beside_input = [&]() -> Result<Replacement> {
    auto placed = TRY_CTX(move_to_counter_name(staged.source(), input), remains(kPlace, temporary));
    staged.placed();
    return Replacement{Outcome::InputChanged, placed, std::nullopt};
  };

  if (!now) {
    const int err = move_no_replace(staged.source(), input);
    if (err == EEXIST) return beside_input();
    if (err != 0) return fail(rename_error(err, staged.source(), input).context(remains(kPlace, temporary)));
    staged.placed();
    return Replacement{Outcome::InputGone, input, std::nullopt};
  }
  if (!admitted || *now != *admitted) return beside_input();

  // The output waits under a backup name beside the input; the exchange then
  // swaps the two names, so that the original ends under that name.
  auto waiting = TRY_CTX(move_to_backup_name(staged.source(), input), remains(kPlace, temporary));
  const std::string backup = waiting;
  const auto give_up = [&](Error e) -> Result<Replacement> {
    staged.take_back(backup);
    return fail(std::move(e).context(remains(kPlace, temporary)));
  };

  std::string original = backup;
  bool exchanged = true;
  if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, input.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (!cannot_exchange(err))
      return give_up(os_error(err).context(fmt::format("fs-exchange-error from={} to={}", backup, input)));
    // No exchange here: the original steps aside first, then the output takes
    // its path; in between both lie under backup names.
    exchanged = false;
    auto aside = move_to_backup_name(input, input);
    if (!aside) return give_up(std::move(aside).error());
    original = *aside;
  }
  auto confirmed = TRY_CTX(confirm_original(original, backup, input, *admitted, exchanged), remains(kPlace, temporary));
  if (confirmed) {
    staged.placed();
    return std::move(*confirmed);
  }
  if (!exchanged) {
    if (const int err = move_no_replace(backup, input); err != 0) {
      (void)move_no_replace(original, input);
      return give_up(rename_error(err, backup, input));
    }
  }
  staged.placed();
  return Replacement{Outcome::Replaced, input, original};
}

std::optional<std::string> full_directory(const std::vector<std::string>& directories) {
  // A privileged writer may fill the blocks kept back for it.
  const bool privileged = ::geteuid() == 0;
  for (const std::string& dir : directories) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) continue;
    if ((privileged ? st.f_bfree : st.f_bavail) == 0) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> empty_file(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return file;
  }
  return std::nullopt;
}

Result<std::string> parts_record_directory() {
  return fs_path::resolve_string("unfinished-placements", fs_path::BaseDirectory::AppLocalData);
}

void remove_unfinished_parts(const std::optional<std::string>& job_id) {
  auto dir = parts_record_directory();
  if (!dir) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir->c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (valid_job_id(name) && (!job_id || name == *job_id)) names.push_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    const std::string path = *dir + "/" + name;
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) continue;
    // A held lock: that placement is still going on.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino) continue;
    clean_record(fd.get(), path, name);
  }
}

}  // namespace placement
}  // namespace quenlo::features::ext::engine
