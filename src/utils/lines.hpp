#pragma once
// Lines of a text without copying it.
#include <string_view>
#include <vector>

namespace quenlo::utils::strings {

// The non-empty lines of `text`, as slices of it: any run of CR and LF bytes
// ends a line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quenlo::utils::strings
