/*
 * Picks the download fields of a dependency and computes and compares SHA-256 texts; the file is
 * read by a plain blocking function that file_sha256 hands to the blocking pool.
 */
#include "features/deps/download_metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "corvane/path.hpp"
#include "runtime/runtime.hpp"
#include "security/digest.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deps::download_metadata {
namespace {

constexpr std::size_t kBufferBytes = 65536;

Result<std::string> hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(corvane::path::os_error(errno).context("deps-checksum-open path=" + path));
  security::Sha256Stream hash;
  std::array<char, kBufferBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    // A read may return less than the buffer holds, so only `n` bytes are hashed. A file of 100000
    // bytes can come as 65536, then 34464, then 0, which ends the loop.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it got data; the same read is tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the value is kept first.
      const int err = errno;
      ::close(fd);
      return fail(corvane::path::os_error(err).context("deps-checksum-read path=" + path));
    }
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (total == 0) return fail("deps-checksum-file-empty path=" + path);
  return hash.finish_hex();
}

}  // namespace

DownloadMetadata resolve(const remote_config_manifest::ExecutableDependency& dependency) {
  return {.url = dependency.download_url,
          .fallback_url = dependency.download_fallback_url,
          .sha256 = dependency.download_sha256};
}

runtime::Task<Result<std::string>> file_sha256(std::string path) {
  auto job = [path] { return hash_file(path); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

bool same_sha256(std::string_view a, std::string_view b) { return utils::ascii_lower(a) == utils::ascii_lower(b); }

}  // namespace quenlo::features::deps::download_metadata
