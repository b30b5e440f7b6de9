/*
 * Derives a module's name from its text, and finds the system version by trying the os-release
 * files in turn, letting deviceinfo extract it and replacing whatever is not three numbers.
 */
#include "features/ext/storage/module_name.hpp"

#include <fstream>
#include <sstream>

#include "features/deviceinfo/deviceinfo.hpp"
#include "utils/siphash.hpp"

namespace quenlo::features::ext::storage {
namespace {

bool three_numbers(std::string_view text) {
  int dots = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  // "12.0.0" passes; "12.0" has one dot, "12..0" fails at its second dot and "12.0." ends without
  // a digit.
  return dots == 2 && digit;
}

}  // namespace

std::string module_name(std::string_view code) {
  std::string bytes(code);
  bytes.push_back('\xff');
  return "tmp_extension_" + std::to_string(utils::siphash13(0, 0, bytes));
}

std::string os_version_from_release(std::string_view os_release_text) {
  std::string version = deviceinfo::os_version_from_release(os_release_text);
  return three_numbers(version) ? version : "0.0.0";
}

std::string os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    // The first file that opens decides, even when its text yields "0.0.0".
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return os_version_from_release(text.str());
  }
  return "0.0.0";
}

}  // namespace quenlo::features::ext::storage
