#pragma once
// Waiting for something another process or thread does: the one polling loop
// of the tests, with a limit and a pause between looks.
#include <chrono>
#include <thread>

namespace quenlo::test_support {

// Asks `holds` until it answers true or `limit` has passed; whether it did.
// It is asked once more at the limit, so a slow machine is never failed by
// the last pause.
template <class Predicate>
bool eventually(Predicate&& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace quenlo::test_support
