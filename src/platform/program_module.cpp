#include "platform/program_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

Result<fs::path> module_directory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("program-module-unavailable reason=" + ec.message());
  fs::path beside = exe.parent_path().parent_path() / "lib/quenlo";
#if defined(QUENLO_TEST_BUILD) && defined(QUENLO_BUILD_MODULE_DIR)
  // The tests' programs live deeper in the build than bin/; a build with the
  // tests' hooks is never installed.
  if (!fs::exists(beside, ec)) return fs::path(QUENLO_BUILD_MODULE_DIR);
#endif
  return beside;
}

}  // namespace

Result<void*> program_module_entry(std::string_view file_name, const char* symbol) {
  const fs::path dir = TRY(module_directory());
  const fs::path module = dir / file_name;
  // A module is never unloaded: what it started (GTK, a library's own
  // set-up) may outlive any call into it.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return fail("program-module-unavailable path=" + module.string() + " reason=" + ::dlerror());
  void* entry = ::dlsym(handle, symbol);
  if (entry == nullptr) return fail("program-module-unavailable path=" + module.string() + " entry=" + symbol);
  return entry;
}

}  // namespace quenlo::platform
