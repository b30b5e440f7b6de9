#pragma once
// What a test reads of a failure it expects: looked at, a failed result may
// go (the test build aborts on one dropped unread), and a wrong one shows.
#include <string>

#include "error/error.hpp"

namespace quenlo::test_support {

// The outermost message of a failure; "(succeeded)" for a success.
template <class T>
std::string failure_message(const Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error().message();
}

// Whether r failed, the failure taken as looked at: for a test that holds
// only that a call fails, not which failure it is.
template <class T>
bool failed(const Result<T>& r) {
  ignore_error(r, "the test holds only that it fails");
  return !r;
}

// The whole text of a failure, its causes included.
template <class T>
std::string failure_text(const Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error().render();
}

}  // namespace quenlo::test_support
