#pragma once
// The file-system steps that take a finished output to the user, as plain
// blocking calls: the input's identity, the hidden name beside a final path
// (named after its job and recorded until it is gone) for a copy from another
// file system or an output waiting to replace its input, the backup of a file
// in the way, the exchange of an output with the input it replaces, and the
// checks that an intermediate output was written whole.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "features/ext/engine/job/job_record.hpp"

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
    // The input stays for the reason in `kept` (another program has it open,
    // the job's outcome could not be kept), with the output beside it.
    InputKept,
  };
  Outcome outcome = Outcome::Replaced;
  std::string output_path;
  std::optional<std::string> original_path;
  std::optional<Error> kept;
};

// An output waiting beside the input whose place it is to take, under a
// hidden name of its job, while the job makes its outcome durable. Dropped
// without either step below, it goes back to its temporary path.
class PendingReplacement {
 public:
  struct Impl;
  explicit PendingReplacement(std::unique_ptr<Impl> impl);
  PendingReplacement(PendingReplacement&&) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) = delete;
  ~PendingReplacement();

 private:
  friend Result<Replacement> exchange_with_input(PendingReplacement pending);
  friend Result<Replacement> place_beside_input(PendingReplacement pending, Error reason);
  std::unique_ptr<Impl> impl_;
};

// The first step of replacing the input with the output: while the input is
// the admitted file, the output is moved (or, from another file system,
// copied and synced) to a hidden name of the job beside it, recorded with
// what lies there, so that a start after a kill removes it; the only name
// beside the input that ever holds the output is that one. An input that is
// gone or changed is not replaced: the output is placed at once, on its path
// or beside it. Failures leave the temporary file where it was.
Result<std::variant<Replacement, PendingReplacement>> stage_replacement(const std::string& temporary,
                                                                        const std::string& input,
                                                                        const std::optional<InputIdentity>& admitted,
                                                                        const std::string& job_id);
// The second: the hidden output and the input exchange their names in one
// step, and the original takes a free backup name beside the output; only
// while the input is the admitted file and no other descriptor has it open
// (a write lease is held meanwhile). Where the file system cannot exchange,
// the original is renamed to the backup name first and the output takes its
// path after. An input open elsewhere is kept (InputKept), a changed one too
// (InputChanged), with the output beside it. Failures leave the temporary
// file where it was.
Result<Replacement> exchange_with_input(PendingReplacement pending);
// Instead of the exchange: the input stays for `reason`, and the output goes
// beside it under a free counter name.
Result<Replacement> place_beside_input(PendingReplacement pending, Error reason);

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
// records; only files named as a job's copies and holding what the job put
// there are removed, and an original that an exchange left under such a name
// gets its backup name beside its old path. With a job id, that job's alone.
// Failures are skipped.
void remove_unfinished_parts(const std::optional<std::string>& job_id = std::nullopt);

}  // namespace quenlo::features::ext::engine::placement
