// What a combined state asks of the badge, the badge drawn on an icon, and
// cairo opened by the first drawing alone.
#include "features/appiconprogress/appiconprogress.hpp"

#include <cairo.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "features/appiconprogress/cairo_library.hpp"
#include "runtime/main_thread.hpp"
#include "support/failure.hpp"
#include "support/main_thread_loop.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::appiconprogress {
namespace {

namespace ps = mf::processing_status;

// Whether `library` is in the process; this program does not link cairo.
bool loaded(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// The font caches the badge's number loads live until the process ends;
// freed so that the leak check sees only what the drawing kept. Found in
// the libraries the drawing opened, where it drew.
template <class F>
void call_in(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return;
  if (void* f = dlsym(handle, name)) reinterpret_cast<F>(f)();
  dlclose(handle);
}
void free_font_caches() {
  call_in<decltype(&cairo_debug_reset_static_data)>("libcairo.so.2", "cairo_debug_reset_static_data");
  call_in<decltype(&FcFini)>("libfontconfig.so.1", "FcFini");
}
struct FontCaches : testing::Environment {
  void TearDown() override { free_font_caches(); }
};
const auto* const kFontCaches = testing::AddGlobalTestEnvironment(new FontCaches);

mf::MediaFilesProcessingStatus processing(float percentage, std::uint64_t files) {
  return {ps::Processing{.percentage = percentage, .filesCountTotal = files}};
}

mf::MediaFilesProcessingStatus completed(bool all_shared_values) {
  ps::Completed state;
  state.allSharedValues = all_shared_values;
  return {state};
}

TEST(AppIconProgress, EachStateAsksForItsBadge) {
  const struct {
    const char* name;
    mf::MediaFilesProcessingStatus state;
    Request expected;
  } cases[] = {
      {"42.7 percent of 3", processing(42.7f, 3), Draw{.count = 3, .percentage = 42}},
      {"above 100 is full", processing(120.0f, 1), Draw{.count = 1, .percentage = 100}},
      {"negative is empty", processing(-5.0f, 1), Draw{.count = 1, .percentage = 0}},
      {"NaN is empty", processing(std::numeric_limits<float>::quiet_NaN(), 2), Draw{.count = 2, .percentage = 0}},
      {"infinity is full", processing(std::numeric_limits<float>::infinity(), 2), Draw{.count = 2, .percentage = 100}},
      {"65,536 files saturate", processing(1.0f, 65536), Draw{.count = 65535, .percentage = 1}},
      {"idle clears", {ps::Idle{}}, Clear{}},
      {"completed clears", {completed(true)}, Clear{}},
      {"completed without the shared values clears", {completed(false)}, Clear{}},
  };
  for (const auto& c : cases) EXPECT_EQ(request_for(c.state), c.expected) << c.name;
}

TEST(AppIconProgress, ColoursParseAsOpaqueBytes) {
  EXPECT_EQ(parse_color("#A185FC"), (Rgba{0xA1, 0x85, 0xFC, 255}));
  EXPECT_EQ(parse_color("333333"), (Rgba{0x33, 0x33, 0x33, 255}));
  EXPECT_EQ(test_support::failure_message(parse_color("#FFF")), "invalid colour length 3");
  EXPECT_EQ(test_support::failure_message(parse_color("#1234567")), "invalid colour length 7");
  EXPECT_EQ(test_support::failure_message(parse_color("#GGGGGG")), "invalid digit found in string");
  const auto style = default_style();
  ASSERT_TRUE(style) << style.error().render();
  EXPECT_EQ(style->identifier, "dock.badge.circular");
  EXPECT_EQ(style->ring_color, (Rgba{0xA1, 0x85, 0xFC, 255}));
}

Picture grey_icon(std::uint32_t side) {
  Picture icon{.width = side, .height = side, .rgba = {}};
  for (std::uint32_t i = 0; i < side * side; ++i) icon.rgba.insert(icon.rgba.end(), {90, 90, 90, 255});
  return icon;
}

const std::uint8_t* pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return &p.rgba[(std::size_t{y} * p.width + x) * 4];
}

TEST(AppIconProgress, TheBadgeStaysInTheLowerRightQuarter) {
  const Picture icon = grey_icon(128);
  const auto style = default_style();
  ASSERT_TRUE(style);
  const auto badged = draw_badge(icon, *style, Draw{.count = 3, .percentage = 42});
  ASSERT_TRUE(badged) << badged.error().render();
  ASSERT_EQ(badged->rgba.size(), icon.rgba.size());
  bool changed = false;
  for (std::uint32_t y = 0; y < 128; ++y)
    for (std::uint32_t x = 0; x < 128; ++x) {
      const bool same = std::equal(pixel(icon, x, y), pixel(icon, x, y) + 4, pixel(*badged, x, y));
      if (x < 64 || y < 64) {
        ASSERT_TRUE(same) << x << "," << y;
      }
      changed = changed || !same;
    }
  EXPECT_TRUE(changed);
  // The disc is white between the ring and the number; the ring begins at
  // the top and has reached the right (25 %) but not the bottom (50 %) at 42 %.
  const double side = 128 * 0.35, cx = 128 - side / 2, cy = 128 - side / 2, r = side / 2 - 3;
  const auto at = [&](double px, double py) { return pixel(*badged, std::uint32_t(px), std::uint32_t(py)); };
  EXPECT_EQ(at(cx - side / 2 + 9, cy)[0], 255);
  const std::uint8_t* top = at(cx + 1, cy - r);
  EXPECT_EQ(top[0], 0xA1) << int(top[0]) << "," << int(top[1]) << "," << int(top[2]);
  EXPECT_EQ(at(cx + r, cy)[2], 0xFC);
  EXPECT_EQ(at(cx - 2, cy + r)[0], 255);
}

TEST(AppIconProgress, ANoughtRingAndAnEmptyIconAreNotDrawn) {
  const auto style = default_style();
  ASSERT_TRUE(style);
  const auto empty = draw_badge(grey_icon(128), *style, Draw{.count = 1, .percentage = 0});
  ASSERT_TRUE(empty);
  const double side = 128 * 0.35, cx = 128 - side / 2, cy = 128 - side / 2;
  EXPECT_EQ(pixel(*empty, std::uint32_t(cx + 1), std::uint32_t(cy - side / 2 + 3))[1], 255);
  EXPECT_EQ(test_support::failure_message(draw_badge(Picture{}, *style, Draw{})), "app-icon-progress-icon-invalid");
  Picture short_pixels = grey_icon(8);
  short_pixels.rgba.pop_back();
  EXPECT_EQ(test_support::failure_message(draw_badge(short_pixels, *style, Draw{})), "app-icon-progress-icon-invalid");
}

TEST(AppIconProgress, CairoOpensOrSaysWhyNot) {
  const struct {
    const char* library;
    const char* reason;  // null: every function found
  } cases[] = {
      {"libcairo.so.2", nullptr},
      {"libquenlo-no-such-library.so", "cannot open shared object file"},
      // Loaded, but without cairo's functions.
      {"libm.so.6", "undefined symbol: cairo_"},
  };
  for (const auto& c : cases) {
    const Result<CairoLibrary> opened = open_cairo_library(c.library);
    if (!c.reason) {
      EXPECT_TRUE(opened) << c.library << ": " << test_support::failure_message(opened);
      continue;
    }
    const std::string message = test_support::failure_message(opened);
    EXPECT_TRUE(message.starts_with("app-icon-progress-cairo-unavailable ")) << c.library << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.library << ": " << message;
  }
}

// Returns once the main thread has run what was handed to it before.
void settle() {
  std::promise<void> ran;
  MUST(runtime::post_to_main_thread([&ran] { ran.set_value(); }));
  ran.get_future().wait();
}

// The event's text as the media-files handler sends it: the state's JSON, quoted.
std::string event_text(const mf::MediaFilesProcessingStatus& state) {
  return nlohmann::json(MUST(mf::to_sorted_json_text(state))).dump();
}

int complain(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The handler as the start makes it, an idle state, then a processing one:
// 0 when cairo came with the first badge and not before.
int cairo_comes_with_the_first_badge() {
  test_support::MainThread main_thread;
  test_support::ReportingApp app;
  auto made = Handler::create(app, MUST(default_style()), grey_icon(128), nullptr);
  if (!made) return complain(made.error().render());
  const std::shared_ptr<Handler> handler = *made;
  on_combined_state(handler, event_text({ps::Idle{}}));
  settle();
  if (loaded("libcairo.so.2")) return complain("cairo was loaded before any badge");
  if (std::filesystem::exists(handler->plain_path())) return complain("the plain picture was written before any badge");
  on_combined_state(handler, event_text(processing(42.7f, 3)));
  settle();
  const bool drawn = loaded("libcairo.so.2") && std::filesystem::exists(handler->badge_path()) &&
                     std::filesystem::exists(handler->plain_path());
  free_font_caches();
  if (!drawn) return complain("the first badge did not load cairo and write both pictures");
  if (const auto reports = app.reports(); !reports.empty()) return complain(reports.front());
  return 0;
}

TEST(AppIconProgress, CairoComesWithTheFirstBadge) {
  // A process of its own: the other tests here draw, and cairo stays.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(cairo_comes_with_the_first_badge()), testing::ExitedWithCode(0), "");
}

// A queue's states repeat the same badge for most of its progress lines: a
// repeat writes no new picture, while the one on disk shows it; each state
// still goes to the main thread.
TEST(AppIconProgress, ABadgePictureIsWrittenOnlyWhenWhatItShowsChanges) {
  test_support::MainThread main_thread;
  test_support::ReportingApp app;
  const std::shared_ptr<Handler> handler = MUST(Handler::create(app, MUST(default_style()), grey_icon(64), nullptr));
  // Each picture is written beside and renamed over the last: a new file.
  const auto picture = [&]() -> std::optional<std::uintmax_t> {
    struct stat st {};
    if (::stat(handler->badge_path().c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  };
  const struct {
    const char* name;
    mf::MediaFilesProcessingStatus state;
    bool remove_first;
    bool written;
  } steps[] = {
      {"the first badge", processing(42.7f, 3), false, true},
      {"the same whole percentage", processing(42.2f, 3), false, false},
      {"one percent more", processing(43.0f, 3), false, true},
      {"one file more", processing(43.0f, 4), false, true},
      {"the same again", processing(43.9f, 4), false, false},
      {"idle clears", {ps::Idle{}}, false, false},
      {"the badge on disk, after the clear", processing(43.0f, 4), false, false},
      {"the same, its picture gone", processing(43.0f, 4), true, true},
  };
  for (const auto& step : steps) {
    if (step.remove_first) std::filesystem::remove(handler->badge_path());
    const std::optional<std::uintmax_t> before = picture();
    on_combined_state(handler, event_text(step.state));
    settle();
    const std::optional<std::uintmax_t> after = picture();
    EXPECT_TRUE(after) << step.name;
    EXPECT_EQ(after != before, step.written) << step.name;
  }
  EXPECT_TRUE(app.reports().empty()) << app.reports().front();
}

}  // namespace
}  // namespace quenlo::features::appiconprogress
