/*
 * Checks how level names are parsed, which lines a level lets through and how a line is formatted,
 * by capturing stderr around single calls. The level is shared by the whole process, so tests that
 * write set their own first or rely on Info.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::utils::log {
namespace {

// Restores the process-wide level after each test.
class LogLines : public ::testing::Test {
 protected:
  ~LogLines() override { set_level(Level::Info); }

  // Empty when the level held the line back; otherwise the whole line with its newline.
  static std::string written(Level level, std::string_view text) {
    ::testing::internal::CaptureStderr();
    line(level, text);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(LogLines, LevelNamesReadInAnyCase) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  };
  const Case cases[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"Info", Level::Info}, {"WARN", Level::Warn},
      {"error", Level::Error}, {"off", Level::Off},      {"", std::nullopt},    {"warning", std::nullopt},
      {" error", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << "'" << c.text << "'";
}

TEST_F(LogLines, AnErrorLineFollowsTheConfiguredLevel) {
  struct Case {
    std::string name;
    std::string_view configured;
    bool written;
  };
  const Case cases[] = {
      {"trace", "trace", true},  {"debug (the embedded value)", "debug", true},
      {"error", "error", true},  {"off", "off", false},
      {"OFF in capitals", "OFF", false},
      {"unknown text keeps errors visible", "verbose", true},
  };
  // The level carries over between cases: "verbose" comes after "OFF", so unknown text must turn
  // errors back on, not leave the level as it was.
  for (const auto& c : cases) {
    set_level(c.configured);
    EXPECT_EQ(written(Level::Error, "x"), c.written ? "ERROR x\n" : "") << c.name;
  }
}

TEST_F(LogLines, LinesBelowTheLevelAreNotWritten) {
  set_level(Level::Warn);
  EXPECT_EQ(written(Level::Info, "quiet"), "");
  EXPECT_EQ(written(Level::Warn, "loud"), "WARN loud\n");
}

TEST_F(LogLines, ControlCharactersBecomeSpacesSoTheLineStaysOne) {
  // Each control character gives one space: "\r\t" becomes two, the escape byte one with "[31m"
  // left as text, and 0x7f the one before the newline.
  EXPECT_EQ(written(Level::Error, "a\nb\r\tc\x1b[31md\x7f"), "ERROR a b  c [31md \n");
}

}  // namespace
}  // namespace quenlo::utils::log
