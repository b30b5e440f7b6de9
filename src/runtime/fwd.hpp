#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::runtime {
class AsyncMutex;
class Runtime;
class TaskScope;
}  // namespace quenlo::runtime
