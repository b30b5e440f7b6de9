#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::mediapresets::storage {
class Storage;
}  // namespace quenlo::features::mediapresets::storage
