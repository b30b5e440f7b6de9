#pragma once
// What the storage cache adds to the application: the commands that measure
// and clean it.
#include "commands/wrapper/start.hpp"

namespace quenlo::features::storagecache {

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start get_total_size_bytes();
quenlo::commands::Start clean();
}  // namespace rows

}  // namespace quenlo::features::storagecache
