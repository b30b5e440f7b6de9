#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::engine {
class State;
}  // namespace quenlo::features::ext::engine
