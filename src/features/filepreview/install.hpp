#pragma once
// What the file preview adds to the application: the command that opens it.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::filepreview {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start show_window();
}  // namespace rows

}  // namespace quenlo::features::filepreview
