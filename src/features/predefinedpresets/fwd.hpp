#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::predefinedpresets::storage {
class Storage;
}  // namespace quenlo::features::predefinedpresets::storage
