// The clipboard through the real headless program, its clipboard filled as
// another program would: a paste of two files adds both in order without
// starting; the monitor takes no content that was there when it started,
// adds and starts what is copied later, and runs from the start once its
// setting is stored on.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/eventually.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json uri_list(const std::vector<fs::path>& paths) {
  std::string list;
  for (const auto& path : paths) list += "file://" + path.string() + "\r\n";
  return {{"items", json::array({{{"target", "text/uri-list"}, {"data", list}}})}};
}

// Waits until the list holds a file with `path`; the list then, by input path.
std::map<std::string, json> until_listed(MainRoad& road, const fs::path& path) {
  std::map<std::string, json> by_path;
  while (!by_path.contains(path.string())) {
    auto event = road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << path << (event ? "" : event.error().render()) << road.process->stderr_text();
    if (!event) return by_path;
    by_path.clear();
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) by_path[file.at("inputPath").get<std::string>()] = file;
  }
  return by_path;
}

TEST(ClipboardMonitorE2e, PasteAndTheMonitorOverTheProgramsOwnClipboard) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  auto& client = *road.client;
  const auto copy = [&](const std::string& name) {
    const fs::path path = road.clips / name;
    fs::copy_file(road.clip, path);
    return path;
  };
  const fs::path a = copy("a.mp4"), b = copy("b.mp4"), c = copy("c.mp4"), d = copy("d.mp4");

  // Paste: both files, in order, added without starting.
  ASSERT_TRUE(client.call("__test_pasteboard_set", uri_list({b, a}))->ok);
  auto pasted = client.call("feature_mediaclipboard_handle_paste");
  ASSERT_TRUE(pasted && pasted->ok && pasted->value.is_null()) << (pasted ? pasted->text : "");
  auto listed = until_listed(road, a);
  ASSERT_TRUE(listed.contains(b.string()));
  EXPECT_EQ(listed[b.string()].at("fileSource"), json({{"type", "APP_MENU"}}));
  EXPECT_EQ(listed[a.string()].at("status").at("type"), "idle");

  // The monitor: what is on the clipboard when it starts (d) is not taken;
  // a later copy (c) is added as the monitor's and starts. Once c is listed
  // the monitor has looked at the clipboard since it started.
  ASSERT_TRUE(client.call("__test_pasteboard_set", uri_list({d}))->ok);
  auto enabled = client.call("feature_usersettings_set_clipboard_auto_compression_enabled", {{"enabled", true}});
  ASSERT_TRUE(enabled && enabled->ok && enabled->value == true) << (enabled ? enabled->text : "");
  ASSERT_TRUE(client.call("__test_pasteboard_set", uri_list({c}))->ok);
  listed = until_listed(road, c);
  EXPECT_FALSE(listed.contains(d.string()));
  EXPECT_EQ(listed[c.string()].at("fileSource"), json({{"type", "CLIPBOARD_MONITOR"}}));
  EXPECT_NE(listed[c.string()].at("status").at("type"), "idle") << listed[c.string()].dump();

  // Stored on, it runs from the next start.
  road.program.stop();
  road.program.launch(road.home.start_with_config({}), road.home.socket);
  ASSERT_TRUE(road.client);
  json status;
  initialise_until(*road.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump();
  auto stored = road.client->call("feature_usersettings_get_clipboard_auto_compression_enabled");
  ASSERT_TRUE(stored && stored->ok && stored->value == true);
  // The start's monitor comes up after the bootstrap's status: copy again
  // until it has taken the copy (each copy is a new content).
  json source;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        EXPECT_TRUE(road.client->call("__test_pasteboard_set", uri_list({d}))->ok);
        auto event = road.client->wait_event("media-handler-files", std::chrono::milliseconds(500));
        if (!event) {
          ignore_error(event, "not yet");
          return false;
        }
        const json files = files_of(*event);
        for (const auto& [id, file] : files.items())
          if (file.at("inputPath") == d.string()) source = file.at("fileSource");
        return !source.is_null();
      },
      test_support::default_timeout, std::chrono::milliseconds(1)))
      << road.process->stderr_text();
  EXPECT_EQ(source, json({{"type", "CLIPBOARD_MONITOR"}}));
}

}  // namespace
}  // namespace quenlo::e2e
