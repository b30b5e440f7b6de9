#include "features/appiconprogress/cairo_library.hpp"

#include <dlfcn.h>

#include <string>

namespace quenlo::features::appiconprogress {

namespace {

constexpr const char* kCairoSoname = "libcairo.so.2";

std::unexpected<Error> unavailable() {
  const char* reason = ::dlerror();
  return fail(std::string("app-icon-progress-cairo-unavailable ") + (reason ? reason : "unknown"));
}

}  // namespace

Result<CairoLibrary> open_cairo_library(const char* library) {
  // RTLD_LOCAL: cairo's names stay out of the program's scope. GTK, once the
  // desktop module loads it, shares this copy through the soname.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return unavailable();
  CairoLibrary cairo;
  // A function is never at address 0: null is a name the library lacks.
#define QUENLO_CAIRO_LOOK_UP(name)                                                              \
  cairo.name = reinterpret_cast<decltype(cairo.name)>(::dlsym(handle, "cairo_" #name));         \
  if (cairo.name == nullptr) {                                                                  \
    auto missing = unavailable();                                                               \
    ::dlclose(handle);                                                                          \
    return missing;                                                                             \
  }
  QUENLO_CAIRO_FUNCTIONS(QUENLO_CAIRO_LOOK_UP)
#undef QUENLO_CAIRO_LOOK_UP
  return cairo;
}

Result<const CairoLibrary*> cairo_library() {
  // A function's static: opened once, by whichever thread draws first.
  static const Result<CairoLibrary> opened = open_cairo_library(kCairoSoname);
  TRY(opened);
  return &*opened;
}

}  // namespace quenlo::features::appiconprogress
