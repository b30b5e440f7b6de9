#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::engine {
struct Context;
}  // namespace quenlo::features::ext::engine
