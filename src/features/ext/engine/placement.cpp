#include "features/ext/engine/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/ext/engine/output_files.hpp"
#include "utils/owned_fd.hpp"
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

using utils::OwnedFd;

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
Result<std::pair<OwnedFd, std::string>> lock_record(const std::string& job_id) {
  if (!valid_job_id(job_id)) return fail(fmt::format("placement-record-job-id-invalid id={}", job_id));
  const std::string dir = TRY(parts_record_directory());
  TRY(fs_path::blocking::create_dir_all(dir));
  const std::string path = dir + "/" + job_id;
  while (true) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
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

Result<void> append_line(int fd, const std::string& record, const std::string& text) {
  const std::string line = text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(os_error(errno).context(fmt::format("placement-record-write-error path={}", record)));
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(os_error(errno).context(fmt::format("placement-record-write-error path={}", record)));
  return {};
}

// A record is a list of lines: a hidden copy's path before the copy is made;
// "staged" with the copy's path, its device and inode and the final path,
// once the output lies there; "exchange" with the copy's path before it is
// exchanged with the file at the final path, after which it may hold the
// original. Paths in the tagged lines are hex, so that any name fits a line.
constexpr std::string_view kStagedTag = "staged";
constexpr std::string_view kExchangeTag = "exchange";

Result<void> record_part(int fd, const std::string& record, const std::string& part) {
  return append_line(fd, record, part);
}

Result<void> record_staged(int fd, const std::string& record, const std::string& part, const struct stat& st,
                           const std::string& final_path) {
  return append_line(fd, record,
                     fmt::format("{}\t{}\t{}\t{}\t{}", kStagedTag, utils::to_hex(part),
                                 static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                 utils::to_hex(final_path)));
}

Result<void> record_exchange(int fd, const std::string& record, const std::string& part) {
  return append_line(fd, record, fmt::format("{}\t{}", kExchangeTag, utils::to_hex(part)));
}

// What a record says of one hidden copy.
struct RecordedPart {
  bool listed = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> output;
  std::string final_path;
  bool exchanging = false;
};

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void read_line(std::map<std::string, RecordedPart>& parts, const std::string& line) {
  if (line.starts_with('/')) {
    parts[line].listed = true;
    return;
  }
  const std::vector<std::string> fields = fields_of(line);
  const std::optional<std::string> part = fields.size() >= 2 ? utils::from_hex(fields[1]) : std::nullopt;
  if (!part) return;
  if (fields[0] == kExchangeTag && fields.size() == 2) {
    parts[*part].exchanging = true;
  } else if (fields[0] == kStagedTag && fields.size() == 5) {
    const auto dev = number(fields[2]);
    const auto ino = number(fields[3]);
    const auto final_path = utils::from_hex(fields[4]);
    if (!dev || !ino || !final_path) return;
    RecordedPart& recorded = parts[*part];
    recorded.output = std::pair{*dev, *ino};
    recorded.final_path = *final_path;
  }
}

// A hidden copy of the job, as its record names it: the output the job put
// there is removed; a file the exchange left there instead is the original,
// which gets its backup name beside the final path; anything else stays.
// False while an original is still under the hidden name.
bool clean_part(const std::string& part, const RecordedPart& recorded) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (!recorded.output) {
    if (recorded.listed) ::unlink(part.c_str());
    return true;
  }
  const std::pair<std::uint64_t, std::uint64_t> here{static_cast<std::uint64_t>(st.st_dev),
                                                     static_cast<std::uint64_t>(st.st_ino)};
  if (here == *recorded.output) {
    ::unlink(part.c_str());
  } else if (recorded.exchanging && parent_of(recorded.final_path) == parent_of(part)) {
    return move_to_backup_name(part, recorded.final_path).has_value();
  }
  return true;
}

// Cleans the job's copies that the locked record names, then removes the
// record; one naming an original that could not get its backup name stays
// for the next try.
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
  std::map<std::string, RecordedPart> parts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    read_line(parts, text.substr(start, end - start));
    start = end + 1;
  }
  bool settled = true;
  for (const auto& [part, recorded] : parts)
    if (part.starts_with('/') && is_part_of(name_of(part), job_id)) settled = clean_part(part, recorded) && settled;
  if (settled) ::unlink(record.c_str());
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
    struct stat src {}, dir {};
    const std::string parent = parent_of(final_path);
    if (::stat(temporary.c_str(), &src) != 0 || ::stat(parent.c_str(), &dir) != 0 || src.st_dev == dir.st_dev)
      return Staged(temporary, job_id);
    return hidden(temporary, final_path, job_id, false);
  }

  // Always under the hidden name beside the final path, moved there on the
  // same file system, recorded with what lies there: an output waiting to be
  // exchanged with the file at the final path never shows a name of its own.
  static Result<Staged> beside(const std::string& temporary, const std::string& final_path,
                               const std::string& job_id) {
    struct stat src {}, dir {};
    const std::string parent = parent_of(final_path);
    const bool same = ::stat(temporary.c_str(), &src) == 0 && ::stat(parent.c_str(), &dir) == 0 &&
                      src.st_dev == dir.st_dev;
    return hidden(temporary, final_path, job_id, same);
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
  // Takes the output back from `at`, where it was moved from the temporary
  // path: a copy is dropped, the temporary file goes back to its path.
  void take_back(const std::string& at) const {
    if (at == temporary_) return;
    if (copied_) {
      ::unlink(at.c_str());
    } else {
      ::rename(at.c_str(), temporary_.c_str());
    }
  }
  // Said before source() is exchanged with the file at the final path.
  Result<void> exchanging() const {
    if (!record_) return {};
    return record_exchange(record_->first.get(), record_->second, source_);
  }

 private:
  Staged(const std::string& temporary, const std::string& job_id)
      : temporary_(temporary), job_id_(job_id), source_(temporary) {}

  // The first free hidden name of the job beside the final path, holding a
  // synced copy of the temporary file, or the file itself when `move`.
  static Result<Staged> hidden(const std::string& temporary, const std::string& final_path, const std::string& job_id,
                               bool move) {
    Staged staged(temporary, job_id);
    const std::string parent = parent_of(final_path);
    const auto copy_context = [&](const std::string& to) {
      return fmt::format("finalize-output-file-copy from={} to={}", temporary, to);
    };
    staged.record_.emplace(TRY_CTX(lock_record(job_id), copy_context(parent)));
    const int fd = staged.record_->first.get();
    const std::string& record = staged.record_->second;
    for (unsigned n = 1; n < 1000; ++n) {
      const std::string part = fmt::format("{}/{}{}-{}{}", parent, kPartPrefix, job_id, n, kPartSuffix);
      if (::access(part.c_str(), F_OK) == 0) continue;
      struct stat st {};
      if (move) {
        if (::stat(temporary.c_str(), &st) != 0) return fail(os_error(errno).context(copy_context(part)));
        TRY_CTX(record_staged(fd, record, part, st, final_path), copy_context(part));
        const int err = move_no_replace(temporary, part);
        if (err == EEXIST) continue;
        if (err != 0) return fail(rename_error(err, temporary, part).context(copy_context(part)));
      } else {
        TRY_CTX(record_part(fd, record, part), copy_context(part));
        TRY_CTX(copy_file_synced(temporary, part), copy_context(part));
        staged.copied_ = true;
        if (::stat(part.c_str(), &st) != 0) return fail(os_error(errno).context(copy_context(part)));
        TRY_CTX(record_staged(fd, record, part, st, final_path), copy_context(part));
      }
      staged.source_ = part;
      return staged;
    }
    return fail(Error::msg("no free name").context(copy_context(parent)));
  }

  std::string temporary_;
  std::string job_id_;
  std::string source_;
  bool copied_ = false;
  std::optional<std::pair<OwnedFd, std::string>> record_;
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

namespace {

#ifdef QUENLO_TEST_BUILD
// Test builds: QUENLO_TEST_KILL_AT names a point ("before-exchange",
// "after-exchange") where the program ends as a kill there would end it.
void killed_at(std::string_view point) {
  const char* at = std::getenv("QUENLO_TEST_KILL_AT");
  if (at != nullptr && point == at) ::raise(SIGKILL);
}
#else
void killed_at(std::string_view) {}
#endif

bool is_admitted(const std::string& path, const InputIdentity& admitted) {
  auto now = identity_of(path);
  return now && *now && **now == admitted;
}

// The output goes beside the input, under the first counter name nothing holds.
Result<Replacement> beside_input(const Staged& staged, const std::string& input, const std::string& temporary,
                                 Outcome outcome) {
  auto placed = TRY_CTX(move_to_counter_name(staged.source(), input), remains(kPlace, temporary));
  staged.placed();
  return Replacement{outcome, placed, std::nullopt, std::nullopt};
}

// An input that is not there or not the admitted file: nothing is exchanged,
// and the output is placed at once, on the input's path when that is free.
Result<Replacement> place_without_exchange(const std::string& temporary, const std::string& input,
                                           const std::string& job_id, bool input_there) {
  auto made = TRY_CTX(Staged::make(temporary, input, job_id), remains(kPlace, temporary));
  if (input_there) return beside_input(made, input, temporary, Outcome::InputChanged);
  const int err = move_no_replace(made.source(), input);
  if (err == EEXIST) return beside_input(made, input, temporary, Outcome::InputChanged);
  if (err != 0) return fail(rename_error(err, made.source(), input).context(remains(kPlace, temporary)));
  made.placed();
  return Replacement{Outcome::InputGone, input, std::nullopt, std::nullopt};
}

}  // namespace

struct PendingReplacement::Impl {
  Staged staged;
  std::string temporary;
  std::string input;
  InputIdentity admitted;
  // Set once the hidden name may no longer hold the output.
  bool settled = false;
  // An output that was neither exchanged nor placed goes back to its temporary path.
  ~Impl() {
    if (!settled) staged.take_back(staged.source());
  }
};

PendingReplacement::PendingReplacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingReplacement::PendingReplacement(PendingReplacement&&) noexcept = default;
PendingReplacement::~PendingReplacement() = default;

Result<std::variant<Replacement, PendingReplacement>> stage_replacement(const std::string& temporary,
                                                                        const std::string& input,
                                                                        const std::optional<InputIdentity>& admitted,
                                                                        const std::string& job_id) {
  auto now = TRY_CTX(identity_of(input), remains(kPlace, temporary));
  if (!now || !admitted || *now != *admitted)
    return TRY(place_without_exchange(temporary, input, job_id, now.has_value()));
  auto staged = TRY_CTX(Staged::beside(temporary, input, job_id), remains(kPlace, temporary));
  std::unique_ptr<PendingReplacement::Impl> impl(
      new PendingReplacement::Impl{std::move(staged), temporary, input, *admitted, false});
  return PendingReplacement(std::move(impl));
}

Result<Replacement> place_beside_input(PendingReplacement pending, Error reason) {
  PendingReplacement::Impl& p = *pending.impl_;
  Replacement placed = TRY(beside_input(p.staged, p.input, p.temporary, Outcome::InputKept));
  p.settled = true;
  placed.kept = std::move(reason);
  return placed;
}

Result<Replacement> exchange_with_input(PendingReplacement pending) {
  PendingReplacement::Impl& p = *pending.impl_;
  const Staged& staged = p.staged;
  const std::string part = staged.source();
  const std::string& input = p.input;
  const auto settle = [&](Result<Replacement> r) {
    if (r) p.settled = true;
    return r;
  };
  // Held until the original has its backup name: an open meanwhile waits.
  auto access = fs_path::blocking::SoleAccess::take(input);
  auto now = TRY_CTX(identity_of(input), remains(kPlace, p.temporary));
  if (!now) {
    const int err = move_no_replace(part, input);
    if (err == EEXIST) return settle(beside_input(staged, input, p.temporary, Outcome::InputChanged));
    if (err != 0) return fail(rename_error(err, part, input).context(remains(kPlace, p.temporary)));
    staged.placed();
    p.settled = true;
    return Replacement{Outcome::InputGone, input, std::nullopt, std::nullopt};
  }
  if (*now != p.admitted) return settle(beside_input(staged, input, p.temporary, Outcome::InputChanged));
  if (!access) {
    Error reason = std::move(access).error();
    return place_beside_input(std::move(pending), std::move(reason));
  }

  TRY_CTX(staged.exchanging(), remains(kPlace, p.temporary));
  killed_at("before-exchange");
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, input.c_str(), RENAME_EXCHANGE) == 0) {
    // The hidden name holds the original now, which its record says.
    p.settled = true;
    killed_at("after-exchange");
    if (!is_admitted(part, p.admitted)) {
      // Another file was renamed over the input meanwhile: it gets its name back.
      if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, input.c_str(), RENAME_EXCHANGE) != 0)
        return fail(os_error(errno).context(fmt::format("fs-exchange-error from={} to={}", part, input)));
      p.settled = false;
      return settle(beside_input(staged, input, p.temporary, Outcome::InputChanged));
    }
    staged.placed();
    auto original = TRY_CTX(move_to_backup_name(part, input), remains(kPlace, part));
    return Replacement{Outcome::Replaced, input, original, std::nullopt};
  }
  const int err = errno;
  if (!cannot_exchange(err))
    return fail(os_error(err)
                    .context(fmt::format("fs-exchange-error from={} to={}", part, input))
                    .context(remains(kPlace, p.temporary)));
  // No exchange here: the original steps aside to its backup name first, then
  // the output takes its path.
  auto aside = TRY_CTX(move_to_backup_name(input, input), remains(kPlace, p.temporary));
  if (!is_admitted(aside, p.admitted)) {
    if (const int back = move_no_replace(aside, input); back != 0) return fail(rename_error(back, aside, input));
    return settle(beside_input(staged, input, p.temporary, Outcome::InputChanged));
  }
  if (const int moved = move_no_replace(part, input); moved != 0) {
    (void)move_no_replace(aside, input);
    return fail(rename_error(moved, part, input).context(remains(kPlace, p.temporary)));
  }
  p.settled = true;
  staged.placed();
  return Replacement{Outcome::Replaced, input, aside, std::nullopt};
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
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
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
