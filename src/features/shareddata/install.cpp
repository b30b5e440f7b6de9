/*
 * Creates the writer and puts it in the app's managed state, where Writer::managed looks it up.
 */
#include "features/shareddata/install.hpp"

#include "features/shareddata/writer.hpp"
#include "shell/app.hpp"

namespace quenlo::features::shareddata {

Result<void> install(const corvane::install::Setup& setup) {
  setup.app.manage(TRY(Writer::create(setup.app)));
  return {};
}

}  // namespace quenlo::features::shareddata
