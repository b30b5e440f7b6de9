#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::shareddata {
class Writer;
}  // namespace quenlo::features::shareddata
