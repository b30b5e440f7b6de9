#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::storage_js {
class Storage;
}  // namespace quenlo::features::ext::storage_js
