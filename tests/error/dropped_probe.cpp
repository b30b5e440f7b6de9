// Compiled by the error_dropped_* tests, never linked: a Result or an Error
// context built and left unread must not compile; read, it must.
#include "error/error.hpp"

namespace quenlo {

Result<int> fetch();

Result<int> probe() {
#if defined(DROP_RESULT)
  fetch();
#elif defined(DROP_CONTEXT)
  Result<int> r = fetch();
  if (!r) std::move(r).error().context("probe-fetch");
#endif
  return TRY_CTX(fetch(), "probe-fetch");
}

}  // namespace quenlo
