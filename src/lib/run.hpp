#pragma once

namespace quenlo::lib {

// The process entry: builds the runtime and the shell and runs the event
// loop on the calling (main) thread. Returns the process status.
int run(int argc, char** argv);

}  // namespace quenlo::lib
