#pragma once
// Work over a long list of items, a chunk per hop to the blocking pool and
// the chunks side by side: each item a few system calls, the list thousands.
#include <cstddef>
#include <functional>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::runtime {

// Calls `run(begin, end)` for chunks covering [0, count): each of at least
// `least` items, at most `most` chunks, each on a thread of the pool. Done
// when every chunk has run; fails when one could not run or threw. `run`
// writes its results where the caller reads them afterwards (each chunk its
// own items). Pass a named function, not a lambda built in the call.
Task<Result<void>> run_blocking_chunks(std::size_t count, std::size_t least, std::size_t most,
                                       std::function<void(std::size_t begin, std::size_t end)> run);

}  // namespace quenlo::runtime
