#include "lib/desktop.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quenlo::lib {
namespace {

Result<const shell::gtk::DesktopEntry*> load() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("desktop-module-unavailable");
  const std::filesystem::path module = exe.parent_path().parent_path() / "lib/quenlo/quenlo-desktop.so";
  // RTLD_NOW: a symbol the program lacks fails here, not at its first call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("desktop-module-unavailable path=" + module.string() + " reason=" + ::dlerror());
  using Entry = const shell::gtk::DesktopEntry* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, shell::gtk::kDesktopEntryName));
  if (entry == nullptr) return fail("desktop-module-unavailable path=" + module.string());
  return entry();
}

}  // namespace

Result<const shell::gtk::DesktopEntry*> desktop_entry() {
  static const Result<const shell::gtk::DesktopEntry*> loaded = load();
  return loaded;
}

}  // namespace quenlo::lib
