#pragma once
// The text of a per-dependency task that threw or was cancelled, written where
// the task's identity is still known.
#include <cstdint>
#include <exception>
#include <string>

namespace quenlo::features::deps::task_failure {

// "task {id} was cancelled" or "task {id} panicked with message \"…\"".
std::string text(std::uint64_t id, std::exception_ptr thrown);
bool cancelled(const std::string& text);

}  // namespace quenlo::features::deps::task_failure
