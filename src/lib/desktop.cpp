#include "lib/desktop.hpp"

#include "platform/program_module.hpp"

namespace quenlo::lib {

Result<const shell::gtk::DesktopEntry*> desktop_entry() {
  static const Result<const shell::gtk::DesktopEntry*> loaded =
      []() -> Result<const shell::gtk::DesktopEntry*> {
    void* entry = TRY_CTX(platform::program_module_entry("quenlo-desktop.so", shell::gtk::kDesktopEntryName),
                          "desktop-module-unavailable");
    using Entry = const shell::gtk::DesktopEntry* (*)();
    return reinterpret_cast<Entry>(entry)();
  }();
  return loaded;
}

}  // namespace quenlo::lib
