/*
 * Maps a relative name to a path under share/quenlo, which sits beside the program's own
 * directory. The one-argument form finds that directory through /proc/self/exe and passes it to
 * the two-argument form, which checks the name as text first and the resolved path afterwards.
 * Nothing is cached, so each call resolves the directory anew.
 */
#include "corvane/resources/resources.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace quenlo::corvane::resources {

namespace {

constexpr std::string_view kInvalid = "resource-path-invalid";

// realpath(3): the path with every link resolved, or the errno.
std::pair<std::string, int> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {std::string(), errno};
  return {std::string(resolved.get()), 0};
}

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool has_dot_dot(std::string_view relative) {
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> resource_directory() {
  auto [exe, err] = real_path("/proc/self/exe");
  if (err != 0) return fail("resource-directory-unavailable");
  // For /opt/q/bin/app, bin is /opt/q/bin and share becomes /opt/q/share/quenlo.
  const std::string bin = exe.substr(0, exe.rfind('/'));
  const std::string share = bin.substr(0, bin.rfind('/')) + "/share/quenlo";
  auto [dir, dir_err] = real_path(share);
  if (dir_err != 0) return fail("resource-directory-unavailable path=" + share);
  return dir;
}

Result<std::string> resolve_resource_path(std::string_view relative) {
  const std::string directory = TRY(resource_directory());
  return resolve_resource_path(relative, directory);
}

Result<std::string> resolve_resource_path(std::string_view relative, std::string_view directory) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos ||
      has_dot_dot(relative)) {
    return fail(std::string(kInvalid));
  }
  auto [root, root_err] = real_path(std::string(directory));
  if (root_err != 0) return fail("resource-directory-unavailable path=" + std::string(directory));
  const std::string joined = root + "/" + std::string(relative);
  auto [target, err] = real_path(joined);
  // A missing file is the caller's "not found"; only an existing one can
  // lead elsewhere.
  if (err == ENOENT || err == ENOTDIR) return joined;
  if (err != 0) return fail(std::string(kInvalid));
  // The slash in the prefix keeps siblings out: with root /s/quenlo, a link to /s/quenlo-old/x is
  // refused. Both sides are already free of links, so comparing text is enough.
  if (target != root && !target.starts_with(root + "/")) return fail(std::string(kInvalid));
  return target;
}

}  // namespace quenlo::corvane::resources
