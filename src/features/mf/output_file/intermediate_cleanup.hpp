#pragma once
// What a run that was killed left in the intermediate-output directory: the
// half-written stage files of its jobs, which no later job will finish.
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::output_file {

// The directory, under the application cache directory, that holds one
// directory of stage files per job iteration.
inline constexpr std::string_view kIntermediateOutputDir = "intermediate-output";

// Empties the intermediate-output directory. Only for the start, before any
// job can run: every file there is then a leftover. A directory that is not
// there is nothing to do. Entries are removed, not followed: a link leads
// nowhere outside. A failure names the first entry that could not be removed
// ("intermediate-output-cleanup-error path=..."); the others are still removed.
runtime::Task<Result<void>> remove_intermediate_outputs();

namespace blocking {
Result<void> remove_contents(const std::string& dir);
}  // namespace blocking

}  // namespace quenlo::features::mf::output_file
