#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::fsproxy {
struct RuntimeState;
}  // namespace quenlo::features::fsproxy
