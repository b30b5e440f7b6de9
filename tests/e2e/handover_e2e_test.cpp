// Later launches of the real binary handing their arguments to the running
// program: files opened with it, the file managers' actions, and links whose
// reports must not carry their query (a loopback server takes the analytics).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "e2e/analytics_bodies.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Launches {
  test_support::ScriptedServer analytics{kOk};
  MainRoad road;
  fs::path dir = road.home.tmp.path() / "t";

  // One more launch in `dir`, as a shell or a file manager makes it; its status.
  std::optional<int> launch(std::vector<std::string> args) {
    Env extra{{"QUENLO_TEST_CONFIG", road.home.config.string()},
              {"QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64",
               codec::base64_encode(road.home.key->public_pem)}};
    test_support::ProcessOptions options = road.home.options(extra);
    options.args = std::move(args);
    options.cwd = dir;
    options.stderr_file = road.home.tmp.path() / "later.txt";
    auto started = test_support::ChildProcess::start(options);
    if (!started) return std::nullopt;
    return started->wait();
  }

  // The list by input path, once it holds `count` files.
  json files(std::size_t count) {
    json by_path = json::object();
    const bool listed = eventually([&] {
      road.program.call("feature_mf_force_request_media_files_state");
      auto event = road.client->wait_event("media-handler-files");
      if (!event) {
        ignore_error(event, "asked again");
        return false;
      }
      const json list = files_of(*event);
      by_path = json::object();
      for (const auto& [id, file] : list.items()) by_path[file.at("inputPath").get<std::string>()] = file;
      return by_path.size() == count;
    }, test_support::default_timeout);
    EXPECT_TRUE(listed) << by_path.dump();
    return by_path;
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST(HandoverE2e, LaterLaunchesHandTheirFilesActionsAndLinksToTheRunningProgram) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Launches l;
  const fs::path hold = l.road.home.tmp.path() / "hold";
  l.road.start(l.analytics.url("/i/v0/e/"), QUENLO_MAINROAD_FIXTURES, true,
               {{"QUENLO_TEST_HOLD_FS_CONTEXT_MENU_WHILE", hold.string()}});
  ASSERT_TRUE(l.road.client);
  fs::create_directories(l.dir / "d");
  for (const char* name : {"a.mp4", "x.mp4", "y.mp4", "z.mp4", "d/c.mp4"}) fs::copy_file(l.road.clip, l.dir / name);

  // A file named by a shell, relative to where it ran: opened, not started.
  ASSERT_EQ(l.launch({"a.mp4"}), 0);
  json listed = l.files(1);
  ASSERT_TRUE(listed.contains(l.path("a.mp4"))) << listed.dump();
  EXPECT_EQ(listed[l.path("a.mp4")].at("fileSource"), json({{"type", "APP_OPEN"}}));
  EXPECT_EQ(listed[l.path("a.mp4")].at("status").at("type"), "idle");

  // The open action: three new files added, the one already there kept once.
  ASSERT_EQ(l.launch({"--fs-context-menu=com.quenlo.fs.contextmenu.open_files", "x.mp4", "y.mp4", "z.mp4", "a.mp4"}),
            0);
  listed = l.files(4);
  for (const char* name : {"x.mp4", "y.mp4", "z.mp4"}) {
    ASSERT_TRUE(listed.contains(l.path(name))) << listed.dump();
    EXPECT_EQ(listed[l.path(name)].at("fileSource"), json({{"type", "FS_CONTEXT_MENU_ADD_FILES"}}));
    EXPECT_EQ(listed[l.path(name)].at("status").at("type"), "idle");
  }
  EXPECT_EQ(listed[l.path("a.mp4")].at("fileSource"), json({{"type", "APP_OPEN"}}));

  // Another application's action is reported and touches nothing.
  ASSERT_EQ(l.launch({"--fs-context-menu=x"}), 0);
  EXPECT_TRUE(wait_for_body(l.analytics, "unknown_action x")) << l.road.program.stderr_text();
  EXPECT_TRUE(wait_for_body(l.analytics, "fscontextmenu-event-error"));

  // Links that ask too much are refused whole, and their reports leave the
  // query out: a relative path, a name that climbs out of its directory.
  const std::string climbing = codec::base64url_encode(R"({"outputFileName":{"type":"CustomName","name":"../x"}})");
  ASSERT_EQ(l.launch({"quenlo://desktop/files/add?file_paths=" + l.path("x.mp4") + "|rel.mp4&token=s3cr3t"}), 0);
  ASSERT_EQ(l.launch({"quenlo://desktop/files/compress?file_paths=" + l.path("d/c.mp4") + "&presets[0]=" + climbing +
                      "&token=s3cr3t"}),
            0);
  EXPECT_TRUE(wait_for_body(l.analytics, "Path is not absolute: 'rel.mp4'")) << l.road.program.stderr_text();
  EXPECT_TRUE(wait_for_body(l.analytics, "Name is not one path component: '../x'"));
  for (const auto& body : bodies(l.analytics)) EXPECT_EQ(body.find("s3cr3t"), std::string::npos) << body;
  EXPECT_EQ(l.files(4).size(), 4u);

  // How links read, handed over as a later launch would: each row's report.
  {
    auto launches = test_support::IpcClient::connect(l.road.home.socket);
    ASSERT_TRUE(launches) << launches.error().render();
    const std::string compress = "quenlo://desktop/files/compress?file_paths=";
    const struct {
      std::string link;
      std::string reported;
    } rows[] = {
        {"quenlo://desktop/settings/open?page=Automation", "deeplinks-fallback: fallback-page page=Fallback"},
        {"quenlo://desktop/settings/open",
         "deeplinks-parse-error: url=quenlo://desktop/settings/open error=missing-or-unsupported-settings-page"},
        {"QUENLO://desktop/settings/open?x=1",
         "deeplinks-parse-error: url=QUENLO://desktop/settings/open error=missing-or-unsupported-settings-page"},
        {"quenlo://Desktop/settings/open?page=general",
         "deeplinks-ignored: ignored-deeplink reason=unsupported-deeplink url=quenlo://Desktop/settings/open"},
        {"quenlo://desktop/files/add/?file_paths=/a.mp4",
         "deeplinks-ignored: ignored-deeplink reason=unsupported-deeplink url=quenlo://desktop/files/add/"},
        {compress + "/a.mp4|/b.mp4&quality[]=high", "error=deeplink-compress-files-count-mismatch"},
        {compress + "/a.mp4&quality=high&presets[0]=e30", "error=deeplink-compress-files-presets-conflict"},
        {compress + "/a.mp4&presets[0]=e30=", "error=deeplink-compress-files-invalid-presets-base64"},
    };
    for (const auto& row : rows) {
      const json line = {{"handover", {{"argv", {row.link}}, {"cwd", "/"}}}};
      auto answer = launches->send_raw(line.dump());
      ASSERT_TRUE(answer && answer->value("handover", "") == "ok") << row.link;
      EXPECT_TRUE(l.road.process->wait_for_stderr(row.reported)) << row.link << "\n" << l.road.program.stderr_text();
    }
  }

  // Compress here: the output lies beside its original although the saved
  // preset names another directory.
  const auto presets = l.road.program.call("feature_mediapresets_get_reusable_media_presets_state");
  ASSERT_TRUE(presets.ok) << presets.text;
  const std::string preset = presets.value.at("items").at(0).at("id");
  const json elsewhere = {{"type", "custom"}, {"directory", (l.dir / "elsewhere").string()}};
  ASSERT_TRUE(l.road.program.call("feature_mediapresets_set_output_directory", {{"id", preset}, {"params", elsewhere}}).ok);
  ASSERT_EQ(l.launch({"--fs-context-menu=com.quenlo.fs.contextmenu.compress_here", "d/c.mp4"}), 0);
  json compressed;
  EXPECT_TRUE(eventually([&] {
    l.road.program.call("feature_mf_force_request_media_files_state");
    auto event = l.road.client->wait_event("media-handler-files");
    if (!event) {
      ignore_error(event, "asked again");
      return false;
    }
    const json list = files_of(*event);
    for (const auto& [id, file] : list.items())
      if (file.at("inputPath") == l.path("d/c.mp4")) compressed = file;
    return compressed.is_object() && compressed.at("status").at("type") == "completed";
  }, test_support::default_timeout)) << compressed.dump() << l.road.program.stderr_text();
  ASSERT_EQ(compressed.at("outputFiles").size(), 1u) << compressed.dump();
  EXPECT_EQ(fs::path(compressed.at("outputFiles")[0].at("path").get<std::string>()).parent_path(), l.dir / "d");
  EXPECT_EQ(compressed.at("fileSource"), json({{"type", "FS_CONTEXT_MENU_COMPRESS_HERE"}}));

  // A preset id that names no preset is reported and the files go on without
  // it; one of blanks is no preset id at all.
  fs::copy_file(l.road.clip, l.dir / "w.mp4");
  fs::copy_file(l.road.clip, l.dir / "v.mp4");
  // Each compress link replaces a list that is not busy: the file is looked
  // for right after its link.
  const auto compressed_from_link = [&](const std::string& path) {
    json list;
    const bool seen = eventually([&] {
      l.road.program.call("feature_mf_force_request_media_files_state");
      auto event = l.road.client->wait_event("media-handler-files");
      if (!event) {
        ignore_error(event, "asked again");
        return false;
      }
      list = files_of(*event);
      for (const auto& [id, file] : list.items())
        if (file.at("inputPath") == path && file.at("fileSource") == json({{"type", "DEEPLINK_COMPRESS_FILES"}}))
          return true;
      return false;
    }, test_support::default_timeout);
    EXPECT_TRUE(seen) << path << " " << list.dump();
  };
  ASSERT_EQ(l.launch({"quenlo://desktop/files/compress?file_paths=" + l.path("w.mp4") + "&preset_id=nope"}), 0);
  EXPECT_TRUE(l.road.process->wait_for_stderr("deeplink-reusable-presets-fallback id=nope reason=missing"));
  compressed_from_link(l.path("w.mp4"));
  ASSERT_EQ(l.launch({"quenlo://desktop/files/compress?file_paths=" + l.path("v.mp4") + "&preset_id=%20%20"}), 0);
  compressed_from_link(l.path("v.mp4"));
  EXPECT_EQ(l.road.program.stderr_text().find("deeplink-reusable-presets-fallback id= "), std::string::npos);

  // While the file managers' requests are held, the channel keeps 256 of
  // them; the next one is lost and nothing tells of it. (Last: the reports
  // of the flood use up the analytics quota.)
  {
    auto launches = test_support::IpcClient::connect(l.road.home.socket);
    ASSERT_TRUE(launches) << launches.error().render();
    const auto hand_over = [&](const std::string& user_data) {
      const json line = {{"handover", {{"argv", {"--fs-context-menu=" + user_data}}, {"cwd", "/"}}}};
      auto answer = launches->send_raw(line.dump());
      return answer && answer->value("handover", "") == "ok";
    };
    std::ofstream(hold) << "";
    // The one the task holds in hand.
    ASSERT_TRUE(hand_over("plug"));
    ASSERT_TRUE(l.road.process->wait_for_stderr("fscontextmenu-test-held")) << l.road.program.stderr_text();
    for (int i = 1; i <= 257; ++i) ASSERT_TRUE(hand_over("held" + std::to_string(i))) << i;
    fs::remove(hold);
    ASSERT_TRUE(l.road.process->wait_for_stderr("unknown_action held256")) << l.road.program.stderr_text();
    ASSERT_TRUE(hand_over("after"));
  }
  ASSERT_TRUE(l.road.process->wait_for_stderr("unknown_action after")) << l.road.program.stderr_text();
  EXPECT_EQ(l.road.program.stderr_text().find("unknown_action held257"), std::string::npos);
  l.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
