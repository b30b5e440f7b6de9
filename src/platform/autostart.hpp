#pragma once
// Launch at login: a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, ~/.config/autostart when unset) that starts
// the running executable with the arguments given here.
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::platform {

class Autostart {
 public:
  // `file_name` is the entry's name inside the folder; `args` follow the
  // executable on its Exec line.
  Autostart(std::string file_name, std::vector<std::string> args);

  // Blocking, each of them. Failures are the system's text with the path.
  // Writes the entry through a temporary file and a rename (mode 0644).
  Result<void> enable() const;
  // Removes the entry; none there is success.
  Result<void> disable() const;
  // The entry exists and is neither hidden nor switched off for GNOME.
  Result<bool> is_enabled() const;

  // Where the entry is, as the environment says now.
  Result<std::filesystem::path> entry_path() const;
  // The entry's text for `executable`.
  std::string entry_text(const std::string& executable) const;

 private:
  std::string file_name_;
  std::vector<std::string> args_;
};

// An argument as a Desktop Entry Exec line needs it: quoted when it holds a
// reserved character, with `"`, `` ` ``, `$` and `\` escaped, `%` doubled,
// then escaped once more as a string value.
std::string quote_exec_argument(const std::string& arg);

}  // namespace quenlo::platform
