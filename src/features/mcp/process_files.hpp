#pragma once
// quenlo_process_files: hands files to the queue (starting a pass when idle)
// and answers at once what became of each path.
#include "features/mcp/server.hpp"

namespace quenlo::features::mcp {

Tool process_files_tool();

}  // namespace quenlo::features::mcp
