#pragma once
// The progress badge while media files are processed, in the two places this
// desktop has for it: the launcher entry's progress and count (docks that
// read it draw their own), and the main window's icon, which gets a round
// badge in its lower right corner: a white disc, a ring that fills
// clockwise from the top with the overall percentage, and the number of
// files. An idle or completed state brings the plain icon back.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "features/mf/status.hpp"
#include "shell/context/context.hpp"
#include "shell/fwd.hpp"

namespace quenlo::platform {
class LauncherEntry;
}  // namespace quenlo::platform

namespace quenlo::features::appiconprogress {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// "#RRGGBB" (the "#" may be left out), opaque.
Result<Rgba> parse_color(std::string_view text);

struct BadgeStyle {
  std::string identifier;
  std::string background_layer_name;
  std::string ring_layer_name;
  std::string text_layer_name;
  double size_fraction = 0;      // the badge's side / the icon's smaller side
  double ring_line_width = 0;    // at a 128 px icon
  double font_fraction = 0;      // the font size / the badge's side
  Rgba background_color;
  Rgba ring_color;
  Rgba text_color;
};

// The style the application draws with; "color-parse-error " and the
// parser's message for a colour text that does not parse.
Result<BadgeStyle> default_style();

// What one combined state asks of the badge.
struct Draw {
  std::uint16_t count = 0;
  std::uint8_t percentage = 0;  // 0 to 100
  bool operator==(const Draw&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
using Request = std::variant<Draw, Clear>;

// Processing draws: the count saturates at 65,535; the percentage is cut to
// a whole number in 0 to 100, NaN being 0. Idle and completed clear.
Request request_for(const mf::MediaFilesProcessingStatus& state);

// A picture as red, green, blue, alpha, row after row.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Picture&) const = default;
};

// `icon` with the badge drawn over its lower right corner.
Result<Picture> draw_badge(const Picture& icon, const BadgeStyle& style, Draw draw);
// Writes `picture` as PNG, replacing `path` in one step.
Result<void> write_png(const Picture& picture, const std::filesystem::path& path);

class Handler {
 public:
  // `icon`: the plain application icon. The pictures go to a private
  // directory of the handler's own; nothing is drawn yet.
  static Result<std::shared_ptr<Handler>> create(shell::App& app, BadgeStyle style, Picture icon,
                                                 std::shared_ptr<platform::LauncherEntry> launcher);
  ~Handler();

  shell::App& app() const { return *app_; }
  const BadgeStyle& style() const { return style_; }
  const Picture& icon() const { return icon_; }
  const std::shared_ptr<platform::LauncherEntry>& launcher() const { return launcher_; }
  // The pictures the window's icon is set from.
  std::filesystem::path badge_path() const { return directory_ / "badge.png"; }
  std::filesystem::path plain_path() const { return directory_ / "plain.png"; }
  // The plain picture is written with the first badge, not at the start: a
  // program that never draws one never loads cairo. On the listener's thread.
  Result<void> write_plain_once();
  bool plain_written() const { return plain_written_.load(std::memory_order_acquire); }
  // The badge the picture at badge_path() shows, once one was written. A
  // queue's states mostly repeat the same whole percentage and count, and a
  // picture is a PNG written to disk: a repeat is not drawn again. On the
  // listener's thread.
  const std::optional<Draw>& drawn() const { return drawn_; }
  void set_drawn(Draw draw) { drawn_ = draw; }

  Handler(shell::App& app, BadgeStyle style, Picture icon, std::shared_ptr<platform::LauncherEntry> launcher,
          std::filesystem::path directory);

 private:
  shell::App* app_;
  BadgeStyle style_;
  Picture icon_;
  std::shared_ptr<platform::LauncherEntry> launcher_;
  std::filesystem::path directory_;
  std::atomic<bool> plain_written_{false};
  std::optional<Draw> drawn_;
};

// Registers the listener of "media-handler-combined-state-all" for the life of the app.
void listen_combined_state(shell::App& app, std::shared_ptr<Handler> handler);
// One event: nothing for "{}", "app-icon-progress-parse-error" for a payload
// that does not parse, else the picture is made here and handed to the main
// thread ("app-icon-progress-update-error" when it cannot be drawn, cairo
// missing included, or is refused).
void on_combined_state(const std::shared_ptr<Handler>& handler, std::string_view payload);
// On the main thread: the main window's icon and the launcher entry. A clear
// before any badge leaves the window's icon as it is.
Result<void> set_percentage(const Handler& handler, Draw draw);
Result<void> clear_badge(const Handler& handler);
// "main-thread-required" off the main thread.
Result<void> require_main_thread();

// Builds the handler with the application's icon, starts its listener and
// registers it with its launcher entry.
Result<void> install(const corvane::install::Setup& setup, const shell::context::Image& icon);

}  // namespace quenlo::features::appiconprogress
