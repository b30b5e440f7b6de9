#pragma once
// The file-manager actions for Nautilus, which reads them only from the
// user's own data home (nautilus/scripts): written there when the user asks
// for them (quenlo --install-file-manager-actions), never on the program's own.
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::features::fscontextmenu {

struct NautilusScript {
  std::string name;       // the file name, which Nautilus shows as the item
  std::string user_data;  // the request it makes
};
const std::vector<NautilusScript>& nautilus_scripts();

// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share; then
// nautilus/scripts.
Result<std::filesystem::path> nautilus_scripts_directory();

// The text of one script: runs `program` with the request and the selection.
std::string nautilus_script_text(const NautilusScript& script, const std::string& program);

// Writes every script into `directory` (made when missing), each replacing
// the one of the same name; the paths written, in order.
Result<std::vector<std::filesystem::path>> install_nautilus_scripts(const std::filesystem::path& directory,
                                                                    const std::string& program);

}  // namespace quenlo::features::fscontextmenu
