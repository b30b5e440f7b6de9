#pragma once
// Lower-casing with Unicode's full case mapping, for comparing names that the
// user typed (extensions, for instance).
#include <string>
#include <string_view>

namespace quenlo::utils {

// ASCII text is lowered byte by byte; anything else through the root locale's
// full mapping, so the Kelvin sign becomes "k". Invalid UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace quenlo::utils
