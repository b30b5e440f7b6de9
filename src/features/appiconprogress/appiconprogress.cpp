/*
 * Shows media processing progress on the application icon. Each combined-state event becomes a
 * Request: a Draw while files are processed, a Clear otherwise. For a Draw, the badge is painted
 * with cairo and written as a PNG on the thread that delivers the event; set_percentage or
 * clear_badge then runs on the main thread and updates the launcher entry and the window icon. The
 * Handler is shared by the listener, the posted closures and the app state, and owns the temporary
 * directory of the pictures. The files must be written before the main thread is asked to use
 * them.
 */
#include "features/appiconprogress/appiconprogress.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "corvane/config/models.hpp"
#include "features/appiconprogress/cairo_library.hpp"
#include "features/mf/handler.hpp"
#include "platform/launcher_entry.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::appiconprogress {

namespace {

namespace ps = mf::processing_status;

// The icon whose size the ring's line width is given for.
constexpr double kStyleIconSide = 128.0;
// Larger icons are refused: the badge is drawn on the application's own.
constexpr std::uint32_t kMaxIconSide = 1024;

// Keeps a pointer to the function table, so the CairoLibrary must outlive every Surface made with
// it.
struct SurfaceFree {
  const CairoLibrary* cairo = nullptr;
  void operator()(cairo_surface_t* s) const { cairo->surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

// Cairo takes channels from 0 to 1, so 255 becomes 1.0.
void set_source(const CairoLibrary& cairo, cairo_t* cr, const Rgba& c) {
  cairo.set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

// Cairo's ARGB32 pixels hold colours already multiplied by alpha. Adding 127 rounds to nearest:
// 200 at alpha 128 gives 25727 / 255, stored as 100.
std::uint8_t premultiply(std::uint8_t value, std::uint8_t alpha) {
  return static_cast<std::uint8_t>((value * alpha + 127) / 255);
}
// The way back loses a little: 100 at alpha 128 gives 25564 / 128, so 199 and not 200. Alpha 0 has
// no colour left to recover and would divide by zero. The cap holds a channel larger than its
// alpha: 101 at alpha 100 works out as 258.
std::uint8_t unpremultiply(std::uint8_t value, std::uint8_t alpha) {
  return alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, (value * 255 + alpha / 2) / alpha));
}

// Copies RGBA bytes into a new cairo surface. The size check comes first because the loops index
// the buffer by width and height alone. The side limit also keeps the casts to int in range.
Result<Surface> surface_of(const CairoLibrary& cairo, const Picture& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxIconSide || picture.height > kMaxIconSide ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4)
    return fail("app-icon-progress-icon-invalid");
  Surface surface(cairo.image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(picture.width),
                                             static_cast<int>(picture.height)),
                  SurfaceFree{&cairo});
  // Cairo reports a failed creation through the surface's status, not a null pointer. The surface
  // already has its owner here, so this return releases it.
  if (cairo.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("app-icon-progress-surface-failed");
  cairo.surface_flush(surface.get());
  unsigned char* data = cairo.image_surface_get_data(surface.get());
  const int stride = cairo.image_surface_get_stride(surface.get());
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // Rows are found by stride, which cairo may pad beyond width * 4 bytes.
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = &picture.rgba[(std::size_t{y} * picture.width + x) * 4];
      const std::uint8_t a = p[3];
      // ARGB32 is one 32-bit word in native byte order, alpha on top, so shifts are used instead
      // of byte offsets. Opaque 161, 133, 252 becomes 0xFFA185FC.
      row[x] = (std::uint32_t{a} << 24) | (std::uint32_t{premultiply(p[0], a)} << 16) |
               (std::uint32_t{premultiply(p[1], a)} << 8) | premultiply(p[2], a);
    }
  }
  // Cairo must be told that the pixels were changed behind its back, or it may go on using what it
  // had cached.
  cairo.surface_mark_dirty(surface.get());
  return surface;
}

// The reverse of surface_of: flushes pending drawing, then unpacks each word into four bytes with
// the alpha division undone.
Picture picture_of(const CairoLibrary& cairo, cairo_surface_t* surface) {
  cairo.surface_flush(surface);
  Picture out{.width = static_cast<std::uint32_t>(cairo.image_surface_get_width(surface)),
              .height = static_cast<std::uint32_t>(cairo.image_surface_get_height(surface)),
              .rgba = {}};
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  const unsigned char* data = cairo.image_surface_get_data(surface);
  const int stride = cairo.image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint32_t v = row[x];
      const auto a = static_cast<std::uint8_t>(v >> 24);
      std::uint8_t* p = &out.rgba[(std::size_t{y} * out.width + x) * 4];
      p[0] = unpremultiply(static_cast<std::uint8_t>(v >> 16), a);
      p[1] = unpremultiply(static_cast<std::uint8_t>(v >> 8), a);
      p[2] = unpremultiply(static_cast<std::uint8_t>(v), a);
      p[3] = a;
    }
  }
  return out;
}

void paint_badge(const CairoLibrary& cairo, cairo_surface_t* surface, const BadgeStyle& style, Draw draw) {
  const double width = cairo.image_surface_get_width(surface);
  const double height = cairo.image_surface_get_height(surface);
  const double side = std::min(width, height) * style.size_fraction;
  const double cx = width - side / 2;
  const double cy = height - side / 2;
  const double r = side / 2;
  // The line width scales with the icon: 6 stays 6 at 128 pixels and becomes 12 at 256.
  const double line = style.ring_line_width * std::min(width, height) / kStyleIconSide;
  cairo_t* cr = cairo.create(surface);
  set_source(cairo, cr, style.background_color);
  cairo.arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo.fill(cr);
  // Draw can carry more than 100; without the cap the arc would run past a full turn.
  const std::uint8_t percentage = std::min<std::uint8_t>(draw.percentage, 100);
  if (percentage > 0) {
    // From the top, clockwise (cairo's angles grow clockwise on screen).
    const double start = -M_PI / 2;
    // The radius is reduced by half the line because a stroke spreads to both sides of its path;
    // the ring's outer edge then meets the disc's edge. At 25 percent the arc runs from the top to
    // the three o'clock point.
    cairo.arc(cr, cx, cy, std::max(r - line / 2, 0.0), start, start + 2 * M_PI * percentage / 100.0);
    set_source(cairo, cr, style.ring_color);
    cairo.set_line_width(cr, line);
    cairo.set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo.stroke(cr);
  }
  const std::string text = std::to_string(draw.count);
  cairo.select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo.set_font_size(cr, side * style.font_fraction);
  cairo_text_extents_t extents;
  cairo.text_extents(cr, text.c_str(), &extents);
  // Centres the ink of the text, not its advance box. With a bearing of 2 and a width of 20 the
  // origin lies 12 left of the centre, so the ink reaches 10 to either side.
  cairo.move_to(cr, cx - (extents.x_bearing + extents.width / 2), cy - (extents.y_bearing + extents.height / 2));
  set_source(cairo, cr, style.text_color);
  cairo.show_text(cr, text.c_str());
  cairo.destroy(cr);
  cairo.surface_flush(surface);
}

// Without a style or a draw the result is the icon unchanged, which is how write_png gets the
// plain picture.
Result<Surface> render(const CairoLibrary& cairo, const Picture& icon, const BadgeStyle* style,
                       std::optional<Draw> draw) {
  Surface surface = TRY(surface_of(cairo, icon));
  if (style && draw) paint_badge(cairo, surface.get(), *style, *draw);
  return surface;
}

// Writes beside the target and renames, so a reader of `path` finds either the previous picture or
// the whole new one, never a half-written PNG.
Result<void> write_surface(const CairoLibrary& cairo, cairo_surface_t* surface, const std::filesystem::path& path) {
  std::filesystem::path partial = path;
  partial += ".part";
  if (const cairo_status_t status = cairo.surface_write_to_png(surface, partial.c_str());
      status != CAIRO_STATUS_SUCCESS)
    return fail(std::string("app-icon-progress-write-failed ") + cairo.status_to_string(status));
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return fail("app-icon-progress-write-failed " + ec.message());
  return {};
}

// Cuts the fraction off, so 100 is shown only once it is reached: 99.9 gives 99.
std::uint8_t whole_percentage(float value) {
  // NaN fails every comparison.
  if (!(value > 0)) return 0;
  if (value >= 100) return 100;
  return static_cast<std::uint8_t>(value);
}

std::string main_window_label(const shell::App& app) {
  const auto config = app.state().try_get<corvane::config::models::QuenloConfig>();
  return config ? config->app_windows.main.label() : std::string("main");
}

// Queues the visible change for the main thread. The closure holds its own share of the handler,
// which keeps the picture files in place until it has run. Nobody waits for its result, so a
// failure inside it is reported there, and a refused post is reported here.
void hand_over(const std::shared_ptr<Handler>& handler, Request request) {
  auto apply = [handler, request] {
    Result<void> done = std::holds_alternative<Draw>(request) ? set_percentage(*handler, std::get<Draw>(request))
                                                              : clear_badge(*handler);
    if (!done) handler->app().report_error("app-icon-progress-update-error", std::move(done).error().context("set-percentage"));
  };
  if (auto posted = runtime::post_to_main_thread(std::move(apply)); !posted)
    handler->app().report_error("app-icon-progress-update-error", std::move(posted)
                                                                      .error()
                                                                      .context("run-on-main-thread")
                                                                      .context("app-icon-progress-set-progress-error"));
}

// The plain picture goes first: the clear that follows the badge needs it.
Result<void> write_badge(Handler& handler, Draw draw) {
  TRY(handler.write_plain_once());
  std::error_code ec;
  // An unchanged count and percentage need no new drawing, as long as the file is still there. An
  // error from the existence test counts as missing and leads to a redraw.
  if (handler.drawn() == draw && std::filesystem::exists(handler.badge_path(), ec)) return {};
  const CairoLibrary& cairo = *TRY(cairo_library());
  Surface badge = TRY(render(cairo, handler.icon(), &handler.style(), draw));
  TRY(write_surface(cairo, badge.get(), handler.badge_path()));
  // Recorded only after the write succeeded, so a failed badge is tried again when the same state
  // comes back.
  handler.set_drawn(draw);
  return {};
}

// Registers the listener from a spawned task, so events are heard from the moment the task runs.
// The co_return makes this a coroutine although it awaits nothing.
runtime::Task<void> listen_task(shell::App& app, std::shared_ptr<Handler> handler) {
  listen_combined_state(app, std::move(handler));
  co_return;
}

}  // namespace

// Reads six hex digits after an optional '#'; alpha is always 255. "#A185FC" gives 161, 133, 252,
// the first channel from 10 * 16 + 1. The length is checked before the digits are indexed.
Result<Rgba> parse_color(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return fail("invalid colour length " + std::to_string(text.size()));
  std::uint8_t channels[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const int high = g_ascii_xdigit_value(text[i * 2]);
    const int low = g_ascii_xdigit_value(text[i * 2 + 1]);
    if (high < 0 || low < 0) return fail("invalid digit found in string");
    channels[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Rgba{channels[0], channels[1], channels[2], 255};
}

Result<BadgeStyle> default_style() {
  const auto color = [](std::string_view text) -> Result<Rgba> {
    // Rebuilt as a new error so that the prefix becomes part of the message itself.
    auto parsed = parse_color(text);
    if (!parsed) return fail("color-parse-error " + parsed.error().message());
    return parsed;
  };
  return BadgeStyle{.identifier = "dock.badge.circular",
                    .background_layer_name = "background",
                    .ring_layer_name = "ring",
                    .text_layer_name = "text",
                    .size_fraction = 0.35,
                    .ring_line_width = 6.0,
                    .font_fraction = 0.5,
                    .background_color = TRY(color("#FFFFFF")),
                    .ring_color = TRY(color("#A185FC")),
                    .text_color = TRY(color("#333333"))};
}

// Any status but Processing clears the badge. The total is capped before it is narrowed, since
// 70000 would otherwise wrap to 4464; it is shown as 65535. A percentage of 42.7 becomes 42.
Request request_for(const mf::MediaFilesProcessingStatus& state) {
  const auto* processing = std::get_if<ps::Processing>(&state.value);
  if (!processing) return Clear{};
  const auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(processing->filesCountTotal, 65535));
  return Draw{.count = count, .percentage = whole_percentage(processing->percentage)};
}

// Renders in memory and hands the pixels back, touching neither the Handler nor any file.
Result<Picture> draw_badge(const Picture& icon, const BadgeStyle& style, Draw draw) {
  const CairoLibrary& cairo = *TRY(cairo_library());
  Surface surface = TRY(render(cairo, icon, &style, draw));
  return picture_of(cairo, surface.get());
}

Result<void> write_png(const Picture& picture, const std::filesystem::path& path) {
  const CairoLibrary& cairo = *TRY(cairo_library());
  Surface surface = TRY(render(cairo, picture, nullptr, std::nullopt));
  return write_surface(cairo, surface.get(), path);
}

Handler::Handler(shell::App& app, BadgeStyle style, Picture icon, std::shared_ptr<platform::LauncherEntry> launcher,
                 std::filesystem::path directory)
    : app_(&app),
      style_(std::move(style)),
      icon_(std::move(icon)),
      launcher_(std::move(launcher)),
      directory_(std::move(directory)) {}

// GLib creates the directory under a unique name, and the Handler takes over its removal. The
// returned string belongs to this function and is freed once copied into the path.
Result<std::shared_ptr<Handler>> Handler::create(shell::App& app, BadgeStyle style, Picture icon,
                                                 std::shared_ptr<platform::LauncherEntry> launcher) {
  GError* raw = nullptr;
  gchar* made = g_dir_make_tmp("quenlo-app-icon-XXXXXX", &raw);
  if (!made) {
    std::string why = raw ? raw->message : "unknown";
    g_clear_error(&raw);
    return fail("app-icon-progress-directory " + why);
  }
  std::filesystem::path directory(made);
  g_free(made);
  return std::make_shared<Handler>(app, std::move(style), std::move(icon), std::move(launcher), directory);
}

// The flag is set only after the file is complete, so a failed write is tried again at the next
// call. Release pairs with acquire: a thread that sees true here also finds the picture written.
Result<void> Handler::write_plain_once() {
  if (plain_written_.load(std::memory_order_acquire)) return {};
  TRY(write_png(icon_, plain_path()));
  plain_written_.store(true, std::memory_order_release);
  return {};
}

Handler::~Handler() {
  // Removal errors are dropped, since a destructor must not throw them.
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

Result<void> require_main_thread() {
  if (!runtime::is_main_thread()) return fail("main-thread-required");
  return {};
}

// The closure owns a share of the handler, so it lives at least as long as the listener.
void listen_combined_state(shell::App& app, std::shared_ptr<Handler> handler) {
  app.listen(std::string(mf::kCombinedStateAllEvent),
             [handler = std::move(handler)](const shell::Event& event) { on_combined_state(handler, event.text.str()); });
}

// Prepares the picture, then hands the change over. A payload that yields no state leaves the
// badge as it was. When the badge can't be written the handover is skipped too, so the launcher
// and the window keep their previous progress together.
void on_combined_state(const std::shared_ptr<Handler>& handler, std::string_view payload) {
  const std::optional<mf::MediaFilesProcessingStatus> state =
      mf::read_combined_state(handler->app(), payload, "app-icon-progress-parse-error");
  if (!state) return;
  const Request request = request_for(*state);
  if (const auto* draw = std::get_if<Draw>(&request)) {
    // Drawn here: the main thread only swaps the picture.
    if (Result<void> written = write_badge(*handler, *draw); !written) {
      handler->app().report_error("app-icon-progress-update-error", std::move(written).error().context("set-percentage"));
      return;
    }
  }
  hand_over(handler, request);
}

// Expects the badge file to be on disk already. The launcher takes a fraction, so 42 percent is
// passed as 0.42. It goes first, and its failure returns before the window icon is touched; a
// missing window is not an error.
Result<void> set_percentage(const Handler& handler, Draw draw) {
  TRY(require_main_thread());
  if (handler.launcher())
    TRY(handler.launcher()->show_progress(std::min<std::uint8_t>(draw.percentage, 100) / 100.0, draw.count));
  if (const auto window = handler.app().get_window(main_window_label(handler.app())))
    TRY(window->set_icon(handler.badge_path().string()));
  return {};
}

// Clears the launcher even when no picture exists yet, because its progress is separate from the
// window icon.
Result<void> clear_badge(const Handler& handler) {
  TRY(require_main_thread());
  if (handler.launcher()) TRY(handler.launcher()->clear_progress());
  // No badge was drawn yet: the window still shows the icon it was made with.
  if (!handler.plain_written()) return {};
  if (const auto window = handler.app().get_window(main_window_label(handler.app())))
    TRY(window->set_icon(handler.plain_path().string()));
  return {};
}

// Everything that can fail with an error result comes before the spawn, so such a failure leaves
// no listener and no registered state behind. The launcher entry is shared between the handler and
// the app state, and the icon's pixels are copied for later redraws.
Result<void> install(const corvane::install::Setup& setup, const shell::context::Image& icon) {
  shell::App& app = setup.app;
  BadgeStyle style = TRY(default_style());
  Picture plain{.width = icon.width, .height = icon.height, .rgba = {icon.rgba.begin(), icon.rgba.end()}};
  auto launcher = std::make_shared<platform::LauncherEntry>();
  auto handler = TRY(Handler::create(app, std::move(style), std::move(plain), launcher));
  app.spawn(listen_task(app, handler));
  app.manage(std::move(launcher));
  app.manage(std::move(handler));
  return {};
}

}  // namespace quenlo::features::appiconprogress
