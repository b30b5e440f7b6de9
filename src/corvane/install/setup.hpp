#pragma once
// What the setup hook hands each feature's installer. The hook calls the
// installers in its one fixed order; an installer registers its feature's
// managed state, starts its background tasks and hands its HTTP routes to
// the local server, and looks up only what the installers before it
// registered. A failure ends the hook: nothing after it is installed.
#include <string_view>

#include "corvane/config/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::corvane::install {

struct Setup {
  shell::App& app;
  // The configuration the start-up read; the first managed state.
  const config::models::QuenloConfig& config;
  // The build's version.
  std::string_view version;
};

}  // namespace quenlo::corvane::install
