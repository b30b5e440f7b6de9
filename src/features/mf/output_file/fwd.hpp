#pragma once
// The types of this module that other headers only name, declared once.
#include <memory>
#include <vector>

namespace quenlo::features::mf::output_file {
struct HeldFile;
// Shared, each file's part unchanged from one reading to the next.
using HeldFiles = std::vector<std::shared_ptr<const HeldFile>>;
class HeldNames;
class Provider;
}  // namespace quenlo::features::mf::output_file
