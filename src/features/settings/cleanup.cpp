#include "features/settings/cleanup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "corvane/config/models.hpp"
#include "corvane/path.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::settings::cleanup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFilePrefix = "quenlo-remove-all-data-";
constexpr std::string_view kAppIdentifier = "com.quenlo";

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return std::string(value);
  return std::nullopt;
}

std::optional<std::string> home_directory() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> xdg_root(const char* variable, std::string_view fallback,
                                    const std::optional<std::string>& home) {
  if (auto value = absolute_env(variable)) return value;
  if (!home) return std::nullopt;
  return (fs::path(*home) / fallback).string();
}

std::string temp_root() { return absolute_env("TMPDIR").value_or("/tmp"); }

// Equal, component by component ("/a/b/" equals "/a/b").
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a.lexically_normal() / "").native() == (b.lexically_normal() / "").native();
}

// `inner` equals `outer` or lies under it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  if (rel.empty()) return false;
  return rel == "." || *rel.begin() != "..";
}

std::size_t depth(const fs::path& path) {
  std::size_t n = 0;
  for (const auto& part : path.lexically_normal().relative_path()) {
    if (!part.empty()) ++n;
  }
  return n;
}

Result<std::string> app_directory(corvane::path::BaseDirectory base) {
  std::string dir = TRY(corvane::path::resolve_string("", base));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Opens a new file for writing: never an existing file, never through a link.
Result<int> create_new(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(corvane::path::os_error(errno));
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(corvane::path::os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = TRY(create_new(path, mode));
  Result<void> written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = fail(corvane::path::os_error(errno));
  return written;
}

}  // namespace

Directories system_directories() {
  Directories dirs;
  dirs.home = home_directory();
  dirs.user_data = xdg_root("XDG_DATA_HOME", ".local/share", dirs.home);
  dirs.user_cache = xdg_root("XDG_CACHE_HOME", ".cache", dirs.home);
  dirs.user_config = xdg_root("XDG_CONFIG_HOME", ".config", dirs.home);
  dirs.temp = temp_root();
  dirs.app_local_data = app_directory(corvane::path::BaseDirectory::AppLocalData);
  dirs.app_cache = app_directory(corvane::path::BaseDirectory::AppCache);
  dirs.app_config = app_directory(corvane::path::BaseDirectory::AppConfig);
  return dirs;
}

Result<std::vector<std::string>> resolve_paths(const corvane::config::models::QuenloConfig& config,
                                               const Directories& dirs) {
  constexpr std::string_view kStep = "settings-cleanup-resolve-paths";
  std::vector<std::string> listed;
  listed.push_back(TRY_CTX(dirs.app_local_data, "settings-cleanup-app-local-data-dir", kStep));
  listed.push_back(TRY_CTX(dirs.app_cache, "settings-cleanup-app-cache-dir", kStep));
  listed.push_back(TRY_CTX(dirs.app_config, "settings-cleanup-app-config-dir", kStep));

  const std::string package = std::string(utils::trim_unicode_whitespace(config.analytics.package_name));
  if (!package.empty() && package.find_first_of("/\\") == std::string::npos && dirs.user_data)
    listed.push_back((fs::path(*dirs.user_data) / package).string());

  const std::string logging = std::string(utils::trim_unicode_whitespace(config.logging.directory));
  if (!logging.empty() && logging.front() == '/' &&
      std::any_of(listed.begin(), listed.end(), [&](const std::string& dir) { return within(logging, dir); }))
    listed.push_back(logging);

  const std::optional<std::string> protected_dirs[] = {dirs.home, dirs.user_data, dirs.user_cache, dirs.user_config,
                                                       dirs.temp};
  std::vector<std::string> kept;
  for (const std::string& entry : listed) {
    if (entry.empty() || entry.front() != '/' || depth(entry) == 0) continue;
    const bool is_protected = std::any_of(std::begin(protected_dirs), std::end(protected_dirs), [&](const auto& dir) {
      return dir && same_path(entry, *dir);
    });
    if (!is_protected) kept.push_back(entry);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  std::vector<std::string> out;
  for (const std::string& entry : kept) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& dir) { return within(entry, dir); }))
      out.push_back(entry);
  }
  if (out.empty()) return fail(Error::msg("settings-cleanup-no-paths").context(std::string(kStep)));
  return out;
}

Result<std::string> shell_single_quote(std::string_view path) {
  if (!utils::is_valid_utf8(path)) return fail("settings-cleanup-path-to-str path=" + utils::utf8_lossy(path));
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Result<fs::path> private_runtime_dir() {
  fs::path dir;
  if (auto runtime_dir = absolute_env("XDG_RUNTIME_DIR"))
    dir = fs::path(*runtime_dir) / kAppIdentifier;
  else
    dir = fs::path(temp_root()) / (std::string(kAppIdentifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-runtime-dir path=" + dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-runtime-dir path=" + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("settings-cleanup-runtime-dir-not-private path=" + dir.string());
  return dir;
}

std::string random_id() { return utils::random::prefixed_random_id("", 16).substr(1); }

CleanupScript::CleanupScript(const fs::path& dir, std::string_view id, std::vector<std::string> paths,
                             std::int32_t parent_pid)
    : script_path_(dir / (std::string(kFilePrefix) + std::string(id) + ".sh")),
      marker_path_(dir / (std::string(kFilePrefix) + std::string(id) + ".armed")),
      paths_(std::move(paths)),
      parent_pid_(parent_pid) {}

Result<std::string> CleanupScript::render() const {
  std::vector<std::string> lines = {
      "#!/bin/sh",
      "set -u",
      "MARKER=" + TRY(shell_single_quote(marker_path_.native())),
      "SELF=" + TRY(shell_single_quote(script_path_.native())),
      "PARENT_PID=" + std::to_string(parent_pid_),
      "MARKER_WAIT_TIMEOUT_TICKS=1200",
      "MARKER_WAIT_POLL_SECONDS=0.1",
      "PARENT_EXIT_POLL_SECONDS=0.1",
      "DELETE_RETRY_TICKS=240",
      "DELETE_RETRY_POLL_SECONDS=0.25",
      "i=0",
      "while [ ! -f \"$MARKER\" ] && [ \"$i\" -lt \"$MARKER_WAIT_TIMEOUT_TICKS\" ]; do",
      "  i=$((i + 1))",
      "  sleep \"$MARKER_WAIT_POLL_SECONDS\"",
      "done",
      "if [ ! -f \"$MARKER\" ]; then",
      "  /bin/rm -f -- \"$SELF\"",
      "  exit 0",
      "fi",
      "while kill -0 \"$PARENT_PID\" 2>/dev/null; do",
      "  sleep \"$PARENT_EXIT_POLL_SECONDS\"",
      "done",
      "delete_path() {",
      "  path=\"$1\"",
      "  attempt=0",
      "  while [ \"$attempt\" -lt \"$DELETE_RETRY_TICKS\" ]; do",
      "    if [ ! -e \"$path\" ]; then",
      "      return 0",
      "    fi",
      "    /bin/rm -rf -- \"$path\" 2>/dev/null || true",
      "    if [ ! -e \"$path\" ]; then",
      "      return 0",
      "    fi",
      "    attempt=$((attempt + 1))",
      "    sleep \"$DELETE_RETRY_POLL_SECONDS\"",
      "  done",
      "}",
  };
  for (const std::string& path : paths_) lines.push_back("delete_path " + TRY(shell_single_quote(path)));
  lines.emplace_back("/bin/rm -f -- \"$MARKER\"");
  lines.emplace_back("/bin/rm -f -- \"$SELF\"");
  lines.emplace_back("exit 0");
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

Result<void> CleanupScript::write() const {
  constexpr std::string_view kStep = "settings-cleanup-script-write";
  const std::string text = TRY_CTX(render(), kStep);
  TRY_CTX(write_new_file(script_path_, text, 0700), "settings-cleanup-script-write path=" + script_path_.string(),
          kStep);
  // The mode asked for at creation passes through the umask; set it whole.
  if (::chmod(script_path_.c_str(), 0700) != 0)
    return fail(corvane::path::os_error(errno).context(
        "settings-cleanup-script-permissions path=" + script_path_.string()).context(std::string(kStep)));
  return {};
}

Result<void> CleanupScript::spawn() const {
  constexpr std::string_view kStep = "settings-cleanup-script-spawn";
  const std::string script = script_path_.native();
  const char* const argv[] = {"/bin/sh", script.c_str(), nullptr};
  // Reports the grandchild's exec failure (its errno); closed unread on success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(corvane::path::os_error(errno).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(corvane::path::os_error(err).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    // The middle process leaves at once, so the script is no child of ours.
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Every other descriptor goes, the report pipe with the exec.
    const int keep = report[1];
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    const int err = errno;
    (void)::write(keep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(Error::msg("the shell's process could not start").context("settings-cleanup-spawn-shell").context(
        std::string(kStep)));
  if (n == static_cast<ssize_t>(sizeof exec_errno))
    return fail(corvane::path::os_error(exec_errno).context("settings-cleanup-spawn-shell").context(std::string(kStep)));
  return {};
}

Result<void> CleanupScript::arm() const {
  TRY_CTX(write_new_file(marker_path_, "armed", 0600), "settings-cleanup-marker-write path=" + marker_path_.string(),
          "settings-cleanup-script-arm");
  return {};
}

runtime::Task<void> quit_after_delay(shell::App& app) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(boost::asio::use_awaitable);
  app.exit(kQuitExitCode);
}

}  // namespace quenlo::features::settings::cleanup
