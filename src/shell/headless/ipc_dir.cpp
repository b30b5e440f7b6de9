/*
 * Chooses the IPC socket's directory from the environment, then creates it if needed and checks
 * that it is private to this user.
 */
#include "shell/headless/ipc_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quenlo::shell::headless {
namespace {

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values all give an empty path, which moves the caller on to its next
  // choice.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path ipc_directory_from_env() {
  if (auto dir = absolute_env("QUENLO_IPC_DIR"); !dir.empty()) return dir;
  if (auto dir = absolute_env("XDG_RUNTIME_DIR"); !dir.empty()) return dir / "com.quenlo";
  auto tmp = absolute_env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return tmp / fmt::format("com.quenlo-{}", ::geteuid());
}

Result<void> prepare_private_dir(const std::filesystem::path& dir) {
  // An existing directory is no error yet; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::msg(std::strerror(errno)).context("ipc-dir-create-failed path=" + dir.string()));
  struct stat st {};
  // lstat() does not follow a link, so a link to a good directory is still refused as no
  // directory.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(Error::msg(std::strerror(errno)).context("ipc-dir-unusable path=" + dir.string()));
  const auto refuse = [&](std::string why) {
    return fail(Error::msg(std::move(why)).context("ipc-dir-unsafe path=" + dir.string()));
  };
  if (!S_ISDIR(st.st_mode)) return refuse("not a directory");
  if (st.st_uid != ::geteuid()) return refuse(fmt::format("owned by uid {}, not {}", st.st_uid, ::geteuid()));
  // Example: 0750 & 077 leaves 050, so it is refused.
  if ((st.st_mode & 077) != 0) return refuse(fmt::format("mode {:04o} lets others in", st.st_mode & 07777));
  if ((st.st_mode & 0700) != 0700) return refuse(fmt::format("mode {:04o} is not 0700", st.st_mode & 07777));
  return {};
}

}  // namespace quenlo::shell::headless
