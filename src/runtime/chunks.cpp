/*
 * Splits a count of items into ranges of one size, submits each range to the blocking pool and
 * suspends the caller until the last has ended. The ranges share one reference-counted Chunks: the
 * function to run, a countdown, a failure flag and the event that resumes the caller.
 */
#include "runtime/chunks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quenlo::runtime {
namespace {

struct Chunks {
  std::function<void(std::size_t, std::size_t)> run;
  std::atomic<std::size_t> left{0};
  std::atomic<bool> unrun{false};
  Ready done;
};

// One chunk on a thread of the pool; the last one to end wakes the caller,
// once for all of them.
void run_chunk(const std::shared_ptr<Chunks>& chunks, std::size_t begin, std::size_t end, bool run) {
  if (run) {
    try {
      chunks->run(begin, end);
    } catch (...) {
      report_panic(std::current_exception());
      chunks->unrun = true;
    }
  } else {
    chunks->unrun = true;
  }
  if (chunks->left.fetch_sub(1, std::memory_order_acq_rel) == 1) chunks->done.set(Result<void>{});
}

}  // namespace

Task<Result<void>> run_blocking_chunks(std::size_t count, std::size_t least, std::size_t most,
                                       std::function<void(std::size_t begin, std::size_t end)> run) {
  if (count == 0) co_return Result<void>{};
  // With count 1000, least 64 and most 8 the size is max(64, 125) = 125, giving 8 pieces; with
  // least 300 it is 300, giving 4, the last only 100 items long.
  const std::size_t size = std::max(std::max<std::size_t>(least, 1), (count + most - 1) / std::max<std::size_t>(most, 1));
  const std::size_t pieces = (count + size - 1) / size;
  auto chunks = std::make_shared<Chunks>();
  chunks->run = std::move(run);
  // Set before the first submit, as a chunk may end, or be refused inside submit_blocking, while
  // the loop is still submitting.
  chunks->left = pieces;
  Runtime& runtime = Runtime::current();
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t begin = piece * size;
    const std::size_t end = std::min(count, begin + size);
    runtime.submit_blocking([chunks, begin, end](bool go) { run_chunk(chunks, begin, end, go); });
  }
  CO_TRY_VOID(co_await chunks->done.wait());
  if (chunks->unrun) co_return fail("background task failed");
  co_return Result<void>{};
}

}  // namespace quenlo::runtime
