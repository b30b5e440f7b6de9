#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::macos_sips {
class Sips;
}  // namespace quenlo::service::macos_sips
