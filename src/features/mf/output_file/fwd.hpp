#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::mf::output_file {
class HeldNames;
class Provider;
}  // namespace quenlo::features::mf::output_file
