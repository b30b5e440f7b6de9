#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::engine::debug_traces {
struct CancelJobReason;
}  // namespace quenlo::features::ext::engine::debug_traces
