/*
 * Binds the two cache commands: measuring needs no argument, while clean takes the managed
 * handler, whose idle jobs it clears before it empties the directories.
 */
#include "features/storagecache/install.hpp"

#include "commands/wrapper/wrapper.hpp"
#include "features/mf/handler.hpp"
#include "features/storagecache/storagecache.hpp"

namespace quenlo::features::storagecache {

namespace rows {

using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start get_total_size_bytes() { return command(&storagecache::commands::get_total_size_bytes); }
Start clean() { return command(&storagecache::commands::clean, state("handler")); }

}  // namespace rows

}  // namespace quenlo::features::storagecache
