#pragma once
// What removing a file may delete besides its job's outputs.
#include <string_view>

namespace quenlo::features::mf {

// Whether `path` lies inside `directory`, compared by path components.
bool lies_inside(std::string_view path, std::string_view directory);

}  // namespace quenlo::features::mf
