/*
 * Registers one preset store holding its own copy of the managed manifest store, so the manifest
 * feature's install has to run before this one.
 */
#include "features/predefinedpresets/install.hpp"

#include <memory>

#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::predefinedpresets {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  app.manage(std::make_shared<storage::Storage>(*remote_config_manifest::storage::Storage::managed(app)));
  return {};
}

}  // namespace quenlo::features::predefinedpresets
