/*
 * Builds application paths and does file work on them, turning system failures into errors that
 * carry the system's message and usually a context naming the path. Joined paths are returned as
 * strings, so a result that is not UTF-8 is refused. Base directories come from an XDG variable,
 * else from the home directory, which in turn comes from $HOME or the password database. The
 * blocking functions do their work on the calling thread. Moving an unopened file to the trash
 * first takes a lease on it and holds that until the move is over.
 */
#include "corvane/path.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/file_extension.hpp"
#include "utils/strings.hpp"

namespace quenlo::corvane::path {

// ENOENT, for instance, reads "No such file or directory (os error 2)".
Error os_error(int err) { return Error::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppIdentifier = "com.quenlo";

using path::os_error;

// Only these two categories hold errno values here; the number of another category would be
// misread as one, so just its message is used.
Error os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error(ec.value());
  return Error::msg(ec.message());
}

// A component list in the form "[\"a\", \"b\"]", quotes and control characters escaped.
std::string quoted_list(std::span<const std::string_view> components) {
  std::string out = "[";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += ", ";
    utils::append_quoted(out, components[i], utils::Escapes::DebugC0);
  }
  return out + "]";
}

Result<std::string> join(std::span<const std::string_view> components) {
  fs::path joined;
  // An absolute component replaces all that came before it: "a" then "/b" gives "/b". An empty
  // last component leaves a trailing slash.
  for (std::string_view c : components) joined /= fs::path(c);
  std::string text = joined.native();
  if (auto bad = utils::utf8_error(text))
    return fail(Error::msg(bad->describe()).context(fmt::format("path-to-str-error: paths={}", quoted_list(components))));
  return text;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // No $HOME: ask the password database, as the desktop libraries do.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for "no fixed limit", and then 16384 bytes are used.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  // pw_dir points into buf, so it is copied into the path before buf goes away.
  return fs::path(pw.pw_dir);
}

// An XDG variable counts only when it holds an absolute path.
Result<fs::path> base_directory(BaseDirectory base) {
  const char* var = nullptr;
  const char* fallback = nullptr;
  switch (base) {
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: var = "XDG_DATA_HOME"; fallback = ".local/share"; break;
    case BaseDirectory::AppCache: var = "XDG_CACHE_HOME"; fallback = ".cache"; break;
    case BaseDirectory::AppConfig: var = "XDG_CONFIG_HOME"; fallback = ".config"; break;
  }
  // With XDG_CACHE_HOME unset, empty or relative and HOME=/home/u, the cache directory lies under
  // /home/u/.cache. Both data bases give the same directory.
  if (const char* value = std::getenv(var); value && value[0] == '/') return fs::path(value) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return fail("the home directory is unknown");
  return *home / fallback / kAppIdentifier;
}

Result<struct stat> stat_of(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return fail(os_error(errno));
  return st;
}

// stat follows links, so a link to a regular file passes and yields the target's data;
// directories, sockets and devices are refused.
Result<struct stat> regular_file_stat(std::string_view path) {
  const struct stat st = TRY_CTX(stat_of(path), fmt::format("fs-metadata-error path={}", path));
  if ((st.st_mode & 0xF000) != 0x8000) return fail(fmt::format("path-is-not-a-file path={}", path));
  return st;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

Result<std::string> join_string(std::initializer_list<std::string_view> components) {
  return join(std::span<const std::string_view>(components.begin(), components.size()));
}

Result<std::string> join_string(std::span<const std::string> components) {
  std::vector<std::string_view> views(components.begin(), components.end());
  return join(views);
}

// The join works on the text alone: ".." components stay in it, and nothing checks that the path
// exists.
Result<std::string> resolve_string(std::string_view relative, BaseDirectory base) {
  const fs::path dir = TRY_CTX(base_directory(base), fmt::format("resolve-path-error path={}", relative));
  std::string text = (dir / fs::path(relative)).native();
  if (auto bad = utils::utf8_error(text))
    return fail(Error::msg(bad->describe()).context(fmt::format("path-to-str-error: path={}", relative)));
  return text;
}

std::string file_stem_string(std::string_view path) {
  const auto name = utils::file_name(path);
  if (!name) return {};
  // Bytes that are not UTF-8 are replaced rather than reported, as this function has no way to
  // fail.
  std::string text = utils::utf8_lossy(*name);
  const auto dot = text.rfind('.');
  // Only the last extension goes: "a.tar.gz" becomes "a.tar", and a name without a dot is returned
  // whole.
  if (dot != std::string::npos) text.resize(dot);
  return text;
}

Result<void> move_to_trash(std::string_view path) {
  const std::string p(path);
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(p.c_str()));
  GError* err = nullptr;
  if (!g_file_trash(file.get(), nullptr, &err)) {
    // The message belongs to the GError, so the error is built from it before the GError is freed.
    Error e = Error::msg(err ? err->message : "the item could not be moved to the Trash");
    if (err) g_error_free(err);
    return fail(std::move(e).context(fmt::format("trash-delete-error path={}", path)));
  }
  return {};
}

namespace blocking {

Result<bool> exists(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) return true;
  // Only ENOENT means absent. Other failures, such as a parent that may not be searched, are
  // errors and not false. A dangling link counts as absent, since stat follows it.
  if (errno == ENOENT) return false;
  return fail(os_error(errno).context(fmt::format("fs-exists-error path={}", path)));
}

Result<void> remove_dir_all(std::string_view path) {
  const std::string p(path);
  const auto ctx = [&] { return fmt::format("fs-remove-dir-error path={}", path); };
  struct stat st {};
  // lstat looks at the path itself; with stat, a link to a directory would pass for the directory.
  if (::lstat(p.c_str(), &st) != 0) return fail(os_error(errno).context(ctx()));
  // A link is removed itself; what it points to is left alone.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return fail(os_error(errno).context(ctx()));
    return {};
  }
  // remove_all would also delete a plain file, so anything but a directory is refused first.
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR).context(ctx()));
  std::error_code ec;
  fs::remove_all(p, ec);
  // A failure can come midway, with part of the tree already deleted.
  if (ec) return fail(os_error(ec).context(ctx()));
  return {};
}

Result<void> remove_file(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0)
    return fail(os_error(errno).context(fmt::format("fs-remove-file-error path={}", path)));
  return {};
}

Result<void> create_dir_all(std::string_view path) {
  std::error_code ec;
  // Creates missing parents too, and a directory that already exists is not an error.
  fs::create_directories(fs::path(path), ec);
  if (ec) return fail(os_error(ec).context("fs-create-dir-error"));
  return {};
}

Result<void> rename(std::string_view from, std::string_view to) {
  // An existing file at the target is replaced in one step. A move to another file system fails
  // with EXDEV; there is no fallback to copying.
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0)
    return fail(os_error(errno).context(fmt::format("fs-rename-error from={} to={}", from, to)));
  return {};
}

Result<std::uint64_t> file_size(std::string_view path) {
  const struct stat st = TRY(regular_file_stat(path));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<bool> is_executable_file(std::string_view path) {
  const struct stat st = TRY(regular_file_stat(path));
  // One execute bit of the three is enough: 0744 gives true and 0644 false. Whether this process
  // may run the file is not asked.
  return (st.st_mode & 0111) != 0;
}

Result<std::string> read_text(std::string_view path) {
  const auto ctx = [&] { return fmt::format("fs-read-text-error path={}", path); };
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno).context(ctx()));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(os_error(err).context(ctx()));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two reads of the buffer.
  if (!utils::is_valid_utf8(text)) return fail(Error::msg("stream did not contain valid UTF-8").context(ctx()));
  return text;
}

Result<SoleAccess> SoleAccess::take(std::string_view path) {
  const auto unknown = [](int err) { return fail(os_error(err).context("file-open-check-error")); };
  // Not blocking: a FIFO put in the file's place must not hold us.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unknown(errno);
  // Owns the descriptor from here on, so each later return closes it, the failing ones included.
  SoleAccess access(fd);
  // An open elsewhere while the lease is held signals us: SIGURG, which is
  // ignored, instead of SIGIO, which would end the program.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return unknown(errno);
  // The lease lives in the returned object and ends when that object is destroyed.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return access;
  // A write lease is refused while any other descriptor has the file open.
  if (errno == EAGAIN) return fail("file-open-elsewhere");
  return unknown(errno);
}

// The source is left with -1, which its destructor skips; otherwise the lease would be dropped and
// the descriptor closed twice.
SoleAccess::SoleAccess(SoleAccess&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SoleAccess::~SoleAccess() {
  if (fd_ < 0) return;
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::close(fd_);
}

}  // namespace blocking

Result<void> move_unopened_to_trash(std::string_view path) {
  // Not read again, but it must stay a named variable: its lifetime keeps the lease until
  // move_to_trash has returned.
  auto access = TRY_CTX(blocking::SoleAccess::take(path), fmt::format("trash-delete-error path={}", path));
  return move_to_trash(path);
}

}  // namespace quenlo::corvane::path
