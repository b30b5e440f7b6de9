#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::mf {
class Handler;
struct MediaFilesProcessingStatus;
}  // namespace quenlo::features::mf

namespace quenlo::features::mf::popover_observer {
class State;
}  // namespace quenlo::features::mf::popover_observer
