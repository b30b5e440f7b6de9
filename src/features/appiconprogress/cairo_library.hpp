#pragma once
// cairo, opened at the first drawing instead of linked: a program that never
// draws a badge (a headless one above all) never maps it, nor the font,
// picture and X libraries it brings along.
#include <cairo.h>

#include "error/error.hpp"

namespace quenlo::features::appiconprogress {

// Every cairo function the badge calls, by its name without "cairo_": one
// list makes both the table's members and the names looked up.
#define QUENLO_CAIRO_FUNCTIONS(X)                                                                     \
  X(create) X(destroy) X(set_source_rgba) X(set_line_width) X(set_line_cap) X(arc) X(fill) X(stroke) \
  X(move_to) X(select_font_face) X(set_font_size) X(text_extents) X(show_text)                        \
  X(image_surface_create) X(image_surface_get_data) X(image_surface_get_stride)                       \
  X(image_surface_get_width) X(image_surface_get_height)                                              \
  X(surface_status) X(surface_flush) X(surface_mark_dirty) X(surface_write_to_png) X(surface_destroy) \
  X(status_to_string)

// The functions, each typed as <cairo.h> declares it.
struct CairoLibrary {
#define QUENLO_CAIRO_MEMBER(name) decltype(&::cairo_##name) name = nullptr;
  QUENLO_CAIRO_FUNCTIONS(QUENLO_CAIRO_MEMBER)
#undef QUENLO_CAIRO_MEMBER
};

// The process's copy: opened by the first call and kept; while libcairo.so.2
// or one of its functions is missing, every call gets open_cairo_library's failure.
Result<const CairoLibrary*> cairo_library();

// Opens `library` (kept open on success) and looks every function up in it;
// "app-icon-progress-cairo-unavailable " and the loader's reason when either fails.
Result<CairoLibrary> open_cairo_library(const char* library);

}  // namespace quenlo::features::appiconprogress
