/*
 * Empties the application's intermediate-output directory on a blocking thread, going on past
 * entries that cannot be removed and reporting the first failure. The directory itself stays.
 */
#include "features/mf/output_file/intermediate_cleanup.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "corvane/path.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mf::output_file {

namespace fs = std::filesystem;

namespace blocking {

Result<void> remove_contents(const std::string& dir) {
  auto failure = [](const std::string& path, std::error_code ec) {
    return Error::msg(ec.message()).context("intermediate-output-cleanup-error path=" + path);
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing path, or one that is no directory, holds no leftovers, so this is success.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  if (ec) return fail(failure(dir, ec));
  // Listed first, removed after: the directory does not change under its reader.
  std::vector<fs::path> entries;
  // The increment that takes an error code does not throw; on an error the walk stops, and the
  // entries read before it are still removed.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::optional<Error> first;
  if (ec) first = failure(dir, ec);
  for (const fs::path& entry : entries) {
    std::error_code removed;
    fs::remove_all(entry, removed);
    // Later failures are dropped, and a listing error from above keeps its place as the first.
    if (removed && !first) first = failure(entry.string(), removed);
  }
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace blocking

runtime::Task<Result<void>> remove_intermediate_outputs() {
  CO_TRY_CTX(std::string dir,
             corvane::path::resolve_string(kIntermediateOutputDir, corvane::path::BaseDirectory::AppCache),
             "intermediate-output-resolve-path");
  // Named, not a temporary of the co_await: GCC 12 destroys such lambdas twice.
  auto job = [dir = std::move(dir)] { return blocking::remove_contents(dir); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace quenlo::features::mf::output_file
