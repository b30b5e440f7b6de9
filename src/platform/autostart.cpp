/*
 * Creates, removes and inspects the desktop entry that starts the program at login. The object
 * holds only the entry's name and arguments: each operation works out the path from the
 * environment again and looks at the disk, so nothing is cached between calls. Enabling builds the
 * text, quotes every part of the command and replaces the file whole; the check reads it back and
 * looks for the keys that switch an entry off.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>

namespace quenlo::platform {

namespace fs = std::filesystem;

namespace {

// Takes the error number as a value, since clean-up calls may overwrite errno. 13 gives
// "Permission denied (os error 13): " and the path.
Error system_error(int err, const fs::path& path) {
  return Error::msg(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + "): " + path.string());
}

Result<std::string> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error(ec.value(), "/proc/self/exe"));
  return exe.string();
}

// Characters that force quotes around an argument. "%" is not among them, because doubling it is
// enough.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Writes `text` to a new file beside `target`, then puts it in place.
Result<void> write_replacing(const fs::path& target, const std::string& text) {
  // In the target's own folder, so that the rename stays within one file system and swaps the file
  // in one step.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(system_error(errno, target.parent_path()));
  auto give_up = [&](int err, const fs::path& where) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(system_error(err, where));
  };
  // mkstemp creates the file with mode 0600.
  if (::fchmod(fd, 0644) != 0) return give_up(errno, temp);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return give_up(errno, temp);
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must be on disk before the rename, or a crash could leave the entry's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno, temp);
  // give_up is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(system_error(err, temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(system_error(err, target));
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the entry's main group switches it off.
bool switched_off(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    const std::string_view l = trim(line);
    if (l.starts_with("[")) {
      // Another header, such as "[Desktop Action New]", ends the main group, so its keys do not
      // count.
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    const auto eq = l.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = trim(l.substr(0, eq));
    const std::string_view value = trim(l.substr(eq + 1));
    // The comparison is exact, so "True" does not count. A commented line gives the key "#Hidden"
    // and matches nothing.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

std::string quote_exec_argument(const std::string& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string exec;
  if (quoted) exec += '"';
  for (const char c : arg) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    // A single "%" would start a field code, so "50%" becomes "50%%".
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quoted) exec += '"';
  // The rules of every string value come on top.
  std::string value;
  // Two layers of escaping: a$b is first quoted as "a\$b", and this pass makes it "a\\$b".
  for (const char c : exec) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Autostart::Autostart(std::string file_name, std::vector<std::string> args)
    : file_name_(std::move(file_name)), args_(std::move(args)) {}

Result<fs::path> Autostart::entry_path() const {
  fs::path config;
  // An empty or relative value is ignored and HOME is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither XDG_CONFIG_HOME nor HOME is set");
    config = fs::path(home) / ".config";
  }
  return config / "autostart" / file_name_;
}

std::string Autostart::entry_text(const std::string& executable) const {
  std::string exec = quote_exec_argument(executable);
  for (const auto& arg : args_) exec += " " + quote_exec_argument(arg);
  return "[Desktop Entry]\nType=Application\nName=Quenlo\nExec=" + exec + "\n";
}

Result<void> Autostart::enable() const {
  const fs::path path = TRY(entry_path());
  // The path is fixed at this moment: an executable that moves later needs enable to be called
  // again.
  const std::string exe = TRY(running_executable());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(system_error(ec.value(), path.parent_path()));
  return write_replacing(path, entry_text(exe));
}

Result<void> Autostart::disable() const {
  const fs::path path = TRY(entry_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(system_error(errno, path));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  const fs::path path = TRY(entry_path());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No entry can be there: nothing, or a file where the folder belongs.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(system_error(errno, path));
  }
  std::string text;
  char buffer[4096];
  // Collects the whole file before judging it, since a line may straddle two reads.
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return fail(system_error(err, path));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return !switched_off(text);
}

}  // namespace quenlo::platform
