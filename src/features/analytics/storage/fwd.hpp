#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::analytics::storage {
class Storage;
}  // namespace quenlo::features::analytics::storage
