/*
 * Writes one small shell script per file manager action into the Nautilus scripts folder. Each
 * script starts the program with the action's user data, the same strings request_for recognises,
 * and the selected files. A script is written under a temporary name, made executable and then
 * renamed into place. The first failure ends the installation, and scripts already renamed stay.
 */
#include "features/fscontextmenu/nautilus_scripts.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "features/fscontextmenu/fscontextmenu.hpp"

namespace quenlo::features::fscontextmenu {

namespace fs = std::filesystem;

const std::vector<NautilusScript>& nautilus_scripts() {
  static const std::vector<NautilusScript> scripts{
      {"Compress with Quenlo", std::string(kCompress)},
      {"Compress with Quenlo next to the originals", std::string(kCompressHere)},
      {"Open in Quenlo", std::string(kOpenFiles)},
  };
  return scripts;
}

Result<fs::path> nautilus_scripts_directory() {
  // A relative or empty value is passed over. Example: XDG_DATA_HOME "data" with HOME "/home/u"
  // gives /home/u/.local/share/nautilus/scripts.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return fs::path(data) / "nautilus" / "scripts";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("nautilus-scripts-no-home");
  return fs::path(home) / ".local" / "share" / "nautilus" / "scripts";
}

// The program goes in verbatim as shell text, so any quoting it needs is up to the caller.
std::string nautilus_script_text(const NautilusScript& script, const std::string& program) {
  // The selection comes as arguments, relative to the folder Nautilus runs
  // the script in; "--" keeps a file named like an option a file.
  return "#!/bin/sh\n# Written by \"quenlo --install-file-manager-actions\".\nexec " + program +
         " --fs-context-menu=" + script.user_data + " -- \"$@\"\n";
}

Result<std::vector<fs::path>> install_nautilus_scripts(const fs::path& directory, const std::string& program) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("nautilus-scripts-directory " + directory.string() + ": " + error.message());
  std::vector<fs::path> written;
  for (const auto& script : nautilus_scripts()) {
    const fs::path target = directory / script.name;
    // In the same folder as the target, so the rename stays on one file system and replaces an
    // older script in one step.
    const fs::path part = directory / ("." + script.name + ".part");
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << nautilus_script_text(script, program);
      // The flush brings out write errors, and a failed open shows here too; the block's end
      // closes the file before it is renamed.
      if (!out.flush()) return fail("nautilus-script-write " + part.string());
    }
    fs::permissions(part, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, error);
    if (!error) fs::rename(part, target, error);
    if (error) {
      // A separate code, so that the clean-up does not overwrite the error about to be reported.
      std::error_code ignored;
      fs::remove(part, ignored);
      return fail("nautilus-script-write " + target.string() + ": " + error.message());
    }
    written.push_back(target);
  }
  return written;
}

}  // namespace quenlo::features::fscontextmenu
