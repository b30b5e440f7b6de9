// What a combined state asks of the badge, and the badge drawn on an icon.
#include "features/appiconprogress/appiconprogress.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/failure.hpp"

namespace quenlo::features::appiconprogress {
namespace {

namespace ps = mf::processing_status;

// The font caches the badge's number loads live until the process ends;
// freed here so that the leak check sees only what the drawing kept.
struct FontCaches : testing::Environment {
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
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

}  // namespace
}  // namespace quenlo::features::appiconprogress
