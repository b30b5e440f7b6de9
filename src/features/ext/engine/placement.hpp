#pragma once
// The file-system steps that take a finished output to the user, as plain
// blocking calls: the input's identity, the hidden copy beside a final path on
// another file system (named after its job and recorded until it is gone), the
// backup of a file in the way, the exchange of an output with the input it
// replaces, and the checks that an intermediate output was written whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/media/job_record.hpp"

namespace quenlo::features::ext::engine::placement {

// The identity of the file at `path`; none when nothing is there.
Result<std::optional<InputIdentity>> identity_of(const std::string& path);

// Puts the temporary output on its final path, backing up a file in the way.
// On a failure the temporary file stays where it was, a hidden copy is
// removed, and the error names the temporary file.
Result<void> place_output(const std::string& temporary, const std::string& final_path, const std::string& job_id);

// How an output that takes its input's path went.
struct Replacement {
  enum class Outcome {
    // The output is on the input's path; the original lies at `original_path`.
    Replaced,
    // The input is not the admitted file: it stays, and the output lies beside
    // it at `output_path`, a free name.
    InputChanged,
    // Nothing was at the input's path: the output took it.
    InputGone,
  };
  Outcome outcome = Outcome::Replaced;
  std::string output_path;
  std::optional<std::string> original_path;
};

// Replaces the input with the output in one step (an exchange of the two
// names, the original ending at a free backup name beside it), only while the
// input matches `admitted`. Where the file system cannot exchange, the original
// is renamed to the backup name first and the output takes its path after.
// Failures leave the temporary file where it was, as place_output does.
Result<Replacement> replace_input(const std::string& temporary, const std::string& input,
                                  const std::optional<InputIdentity>& admitted, const std::string& job_id);

// The first of the directories whose file system has no space left for us.
std::optional<std::string> full_directory(const std::vector<std::string>& directories);
// The first of the files that exists and holds no byte.
std::optional<std::string> empty_file(const std::vector<std::string>& files);

// "<stem> <n>.<ext>" beside the path (no dot without an extension).
std::string counter_path(std::string_view path, unsigned n);

// The directory under which each job records its hidden copies while they
// exist: "unfinished-placements" in the application's data directory.
Result<std::string> parts_record_directory();

// Removes the hidden copies recorded by jobs that are no longer placing
// anything (their record unlocked: ended, or their program gone), and their
// records; only files named as a job's copies are removed. With a job id, that
// job's alone. Failures are skipped.
void remove_unfinished_parts(const std::optional<std::string>& job_id = std::nullopt);

}  // namespace quenlo::features::ext::engine::placement
