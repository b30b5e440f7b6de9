#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::storage {
struct Extension;
}  // namespace quenlo::features::ext::storage
