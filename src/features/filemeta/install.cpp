/*
 * Puts one shared handler into the application's state, built from the application and the
 * settings storage that is looked up during install.
 */
#include "features/filemeta/install.hpp"

#include <memory>

#include "features/filemeta/filemeta.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::filemeta {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  app.manage(std::make_shared<Handler>(app, usersettings::storage::Storage::managed(app)));
  return {};
}

}  // namespace quenlo::features::filemeta
