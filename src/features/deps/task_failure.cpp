/*
 * Turns the exception that ended a task into one line of text, and tells a cancellation later from
 * that text alone, so both functions must keep the same wording.
 */
#include "features/deps/task_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/panic.hpp"

namespace quenlo::features::deps::task_failure {

std::string text(std::uint64_t id, std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    // Any other system_error leaves the handler and gets the panic text below.
    if (e.code() == boost::asio::error::operation_aborted) return "task " + std::to_string(id) + " was cancelled";
  } catch (...) {
  }
  return "task " + std::to_string(id) + " panicked with message \"" + runtime::panic_info(thrown).message + "\"";
}

bool cancelled(const std::string& text) { return text.ends_with(" was cancelled"); }

}  // namespace quenlo::features::deps::task_failure
