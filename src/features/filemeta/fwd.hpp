#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::filemeta {
class Handler;
}  // namespace quenlo::features::filemeta
