#pragma once
// The setup hook: runs once on the main thread when the event loop is ready,
// builds the long-lived stores and handlers and registers them as managed
// state, in one fixed order: each feature's installer in turn (see
// corvane/install/setup.hpp).
#include <memory>
#include <optional>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/runevents/launch_arguments.hpp"
#include "platform/chosen_secret_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::lib {

// What the command line chose.
struct SetupOptions {
  platform::PasswordStore password_store = platform::PasswordStore::secret_service;
  // Whether the quit signals reach the app's exit gate.
  Result<void> quit_signals = {};
  // The file-manager request the launch named, handed on once its channel exists.
  std::optional<features::runevents::FsContextMenuArguments> fs_context_menu = {};
};

// A failure of the registrations is reported as "init-app-error-service-locator"
// and returned; the shell then stops the application.
Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                   const SetupOptions& options = {});

}  // namespace quenlo::lib
