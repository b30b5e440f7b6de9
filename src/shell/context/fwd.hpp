#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::shell::context {
struct ApplicationContext;
}  // namespace quenlo::shell::context
