#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::bootstrap {
class Bootrstrapper;
}  // namespace quenlo::features::bootstrap
