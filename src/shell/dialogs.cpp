/*
 * Gives shells that do not override confirm an error instead of an answer.
 */
#include "shell/dialogs.hpp"

namespace quenlo::shell {

runtime::Task<Result<bool>> Dialogs::confirm(Confirmation) { co_return fail("confirmation-dialog-unavailable"); }

}  // namespace quenlo::shell
