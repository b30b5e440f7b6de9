#pragma once
// What a module is called inside its throw-away engine while it is loaded,
// and the operating-system version that loaded modules are told.
#include <string>
#include <string_view>

namespace quenlo::features::ext::storage {

// "tmp_extension_" and the decimal SipHash-1-3 (zero keys) of the text
// followed by the byte 0xFF: equal texts give equal names.
std::string module_name(std::string_view code);

// VERSION_ID of an os-release text as three numbers ("12" gives "12.0.0");
// "0.0.0" when there is none or it is not numeric.
std::string os_version_from_release(std::string_view os_release_text);
// The same, read from the running system's os-release file.
std::string os_version();

}  // namespace quenlo::features::ext::storage
