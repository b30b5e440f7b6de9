#include "features/mf/api/ensure_directory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "corvane/path.hpp"
#include "runtime/runtime.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::mf::api {
namespace {

enum class Kind : std::uint8_t { Missing, File, Directory, Other };

// Follows links: a dangling link is missing.
Kind kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

bool exists(const std::string& path) {
  return corvane::path::blocking::exists(path).value_or(false);
}

}  // namespace

runtime::Task<std::optional<std::string>> ensure_directory_exists(std::string path, bool expect_file,
                                                                  bool create_if_missing) {
  if (path.empty() || path.front() != '/') co_return fmt::format("Path is not absolute: '{}'", path);
  // The system would see only the text before the NUL, and find or create
  // another path: no such path exists, and none is created.
  if (utils::holds_nul(path)) co_return fmt::format("Path does not exist: '{}'", path);
  // One blocking job for the queries and the creation.
  auto check = [path, expect_file, create_if_missing]() -> std::optional<std::string> {
    if (!exists(path)) {
      if (!create_if_missing) return fmt::format("Path does not exist: '{}'", path);
      if (const Result<void> created = corvane::path::blocking::create_dir_all(path); !created)
        return fmt::format("Couldn't create dir: '{}', error: {}", path, created.error().message());
      if (!exists(path)) return fmt::format("Path does not exist: '{}'", path);
    }
    const Kind kind = kind_of(path);
    if (expect_file && kind != Kind::File) return fmt::format("Path is not a file: '{}'", path);
    if (!expect_file && kind != Kind::Directory) return fmt::format("Path is not a directory: '{}'", path);
    return std::nullopt;
  };
  Result<std::optional<std::string>> checked = co_await runtime::spawn_blocking(std::move(check));
  // The pool refuses work only while the program winds down.
  if (!checked) co_return fmt::format("Path does not exist: '{}'", path);
  co_return std::move(*checked);
}

}  // namespace quenlo::features::mf::api
