#pragma once

namespace quenlo::lib {

// The process entry: prepares the process, builds the runtime and hands the
// main thread to the start-up routine. Returns the process status.
int run(int argc, char** argv);

}  // namespace quenlo::lib
