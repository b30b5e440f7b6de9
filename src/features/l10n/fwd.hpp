#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::l10n {
class Localiser;
}  // namespace quenlo::features::l10n
