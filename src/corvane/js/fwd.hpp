#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::corvane::js {
class Watchdog;
}  // namespace quenlo::corvane::js

namespace quenlo::corvane::js::runtime {
struct RuntimeConfig;
}  // namespace quenlo::corvane::js::runtime
