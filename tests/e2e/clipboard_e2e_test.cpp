// The desktop's clipboard through the real binary, with xclip as the other
// program: a text copied by the page reads back unchanged, a picture on the
// clipboard is pasted into the list without starting, and with the monitor
// on a newly copied file is added and run, its outputs then copied back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

constexpr auto kPoll = std::chrono::milliseconds(100);

// The rows on screen once `ok` holds for them.
template <class Ok>
json rows_until(WebDesktop& d, Ok ok) {
  json rows;
  EXPECT_TRUE(eventually([&] { return ok(rows = d.eval(kFileRows).value); }, test_support::default_timeout, kPoll))
      << rows.dump() << d.log();
  return rows;
}

TEST(ClipboardE2e, TextPastePicturesAndTheMonitorWithItsOutputs) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  d.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();

  // A text from the page, as another program reads it.
  ASSERT_TRUE(d.call("feature_clipboard_write_text", {{"text", "héllo"}}).ok);
  EXPECT_EQ(d.x.run("xclip -o -selection clipboard"), "héllo");

  // A picture another program copied: pasted as a file of its own, added
  // without starting.
  const fs::path red = d.road.clips / "red.png";
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i color=red:s=8x8 -frames:v 1 '" +
                                              red.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(red)) << made.output;
  // xclip stays to serve the clipboard: its output goes nowhere, so that
  // the run ends.
  d.x.run("xclip -selection clipboard -t image/png -i '" + red.string() + "' >/dev/null");
  const auto pasted = d.call("feature_mediaclipboard_handle_paste");
  EXPECT_TRUE(pasted.ok && pasted.value.is_null()) << pasted.value;
  const std::regex pasted_name(R"(pasted-\d+-0\.png)");
  json rows = rows_until(d, [&](const json& r) {
    return r.size() == 1 && std::regex_match(r[0]["name"].get<std::string>(), pasted_name);
  });
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["status"], "idle");

  // The monitor on, with the outputs copied back: a file copied now is
  // added, runs, and its output is what the clipboard offers then.
  const fs::path& clip = d.road.clip;
  ASSERT_TRUE(
      d.call("feature_mediaclipboard_set_clipboard_source_output_files_to_clipboard_on_complete_enabled", {{"enabled", true}})
          .ok);
  const auto enabled = d.call("feature_usersettings_set_clipboard_auto_compression_enabled", {{"enabled", true}});
  ASSERT_TRUE(enabled.ok && enabled.value == true) << enabled.value;
  const fs::path list = d.road.clips / "list.txt";
  std::ofstream(list) << "file://" << clip.string() << "\r\n";
  d.x.run("xclip -selection clipboard -t text/uri-list -i '" + list.string() + "' >/dev/null");
  rows = rows_until(d, [&](const json& r) {
    for (const auto& row : r)
      if (row["name"] == clip.filename().string()) return row["status"] == "completed";
    return false;
  });
  std::string offered;
  EXPECT_TRUE(eventually(
      [&] {
        offered = d.x.run("xclip -o -selection clipboard -t text/uri-list");
        return offered.starts_with("file://") && offered.find(clip.filename().string()) == std::string::npos;
      },
      test_support::default_timeout, kPoll))
      << offered << d.log();
  // The output, by its canonical path, as every form says.
  EXPECT_NE(d.x.run("xclip -o -selection clipboard -t x-special/gnome-copied-files").find("copy\nfile://"),
            std::string::npos);
  const std::string output = d.x.run("xclip -o -selection clipboard -t text/plain");
  ASSERT_TRUE(output.starts_with("/")) << output;
  const std::string output_name = fs::path(output.substr(0, output.find('\n'))).filename().string();

  // Our own copy is not taken back: once a file copied after it is in the
  // list, the monitor has looked at the clipboard since, and the output is
  // not a row.
  const fs::path second = d.road.clips / ("second" + clip.extension().string());
  fs::copy_file(clip, second);
  std::ofstream(list) << "file://" << second.string() << "\r\n";
  d.x.run("xclip -selection clipboard -t text/uri-list -i '" + list.string() + "' >/dev/null");
  rows = rows_until(d, [&](const json& r) {
    for (const auto& row : r)
      if (row["name"] == second.filename().string()) return true;
    return false;
  });
  for (const auto& row : rows) EXPECT_NE(row["name"], output_name) << rows.dump();
}

}  // namespace
}  // namespace quenlo::e2e
