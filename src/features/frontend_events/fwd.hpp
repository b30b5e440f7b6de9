#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::frontend_events {
class State;
}  // namespace quenlo::features::frontend_events
