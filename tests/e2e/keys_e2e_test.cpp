// What the real program leaves of a user's data when it is started with
// another database key or killed outright: a wrong key costs no database,
// and a killed run leaves neither a running encoder nor its half-written
// intermediate files behind.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e/content_host.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json ok(const test_support::Answer& answer) { return answer.ok ? answer.value : json{{"rejected", answer.value}}; }

// Two secrets as the keyring may hold them, 64 letters each.
const std::string kRight(64, 'r');
const std::string kWrong(64, 'w');

void set_secret(const std::string& secret) {
  service::secure_storage::SecureStorage keyring(platform::make_libsecret_store());
  ASSERT_TRUE(keyring.set(service::sql::encryption_key::kStoreKey, secret));
}

TEST(KeysE2e, AStartWithAnotherKeyNeverCostsTheUserTheirSettings) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const std::string drops = "feature_usersettings_get_enable_drop_directories";
  const std::string timeout = "feature_usersettings_get_popover_auto_hide_timeout_ms";
  set_secret(kRight);
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    ASSERT_EQ(ok(program.call("feature_usersettings_set_enable_drop_directories", {{"enabled", false}})), false);
    // The extensions database is opened last: it has its tables before the stop.
    ASSERT_EQ(home.query_until(home.extensions_database, "SELECT count(*) FROM _migrations;", "2\n"), "2\n");
    program.stop();
  }
  // Wrong, right, wrong, right: each key finds what was stored under it.
  for (int start = 0; start < 4; ++start) {
    const bool right = start % 2 == 1;
    SCOPED_TRACE((right ? "right key, start " : "wrong key, start ") + std::to_string(start));
    set_secret(right ? kRight : kWrong);
    Running program(home);
    ASSERT_TRUE(program.client);
    EXPECT_EQ(ok(program.call(drops)), json(!right)) << program.stderr_text();
    if (start == 0) {
      ASSERT_EQ(ok(program.call("feature_usersettings_set_popover_auto_hide_timeout_ms", {{"timeoutMs", 1234}})), 1234);
    } else {
      EXPECT_EQ(ok(program.call(timeout)), json(right ? 5000 : 1234));
    }
    // Each database that was set aside says so, with where its files went.
    for (const fs::path& database : {home.stores_database, home.extensions_database}) {
      const std::string path = database.string();
      const std::string line = "database-set-aside path=" + path + " copy=" + path + ".broken-";
      ASSERT_TRUE(program.process->wait_for_stderr(line)) << program.stderr_text();
      const std::string text = program.stderr_text();
      const auto at = text.find(line);
      const std::string said = text.substr(at, text.find('\n', at) - at);
      // From the second start on, the database of this key had been set aside: it comes back.
      EXPECT_EQ(said.find(" restored=" + path + ".broken-") != std::string::npos, start > 0) << said;
    }
    ASSERT_EQ(home.query_until(home.extensions_database, "SELECT count(*) FROM _migrations;", "2\n"), "2\n");
    program.stop();
  }
  EXPECT_EQ(home.query(home.stores_database,
                       "SELECT value FROM user_settings WHERE key = 'enable_drop_directories';"),
            "false\n");
}

// The program over the content host with a video extension whose encode runs
// at the input's own pace, and a clip that takes minutes to play.
struct SlowEncode {
  ContentHome home;
  fs::path fixtures = home.tmp.path() / "fixtures";
  fs::path clip = home.tmp.path() / "clips" / "long.mp4";
  fs::path intermediate = home.cache / "intermediate-output";
  Running program;

  void start() {
    if (!home.nginx) {
      auto served = home.serve();
      ASSERT_TRUE(served) << served.error().render();
      auto published = home.publish_manifest(
          features::remote_config_manifest::test::document(
              {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
               {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
          1);
      ASSERT_TRUE(published) << published.error().render();
      fs::create_directories(fixtures);
      for (const std::string& name : kPredefinedExtensions)
        fs::copy_file(fs::path(QUENLO_MAINROAD_FIXTURES) / (name + ".mjs"), fixtures / (name + ".mjs"));
      std::string video = test_support::read_file(fixtures / "video-optimizer.mjs");
      const std::string_view input = R"("-i", c.files.input)";
      const auto at = video.find(input);
      ASSERT_NE(at, std::string::npos);
      video.insert(at, R"("-re", )");
      std::ofstream(fixtures / "video-optimizer.mjs", std::ios::trunc) << video;
      auto modules = home.publish_extensions(fixtures, 1);
      ASSERT_TRUE(modules) << modules.error().render();
      fs::create_directories(clip.parent_path());
      const auto made = test_support::run_command(
          "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=600:size=64x48:rate=5 -pix_fmt yuv420p '" +
          clip.string() + "' 2>&1");
      ASSERT_TRUE(fs::exists(clip)) << made.output;
    }
    program.launch(home.start_with_config(), home.socket);
    ASSERT_TRUE(program.client);
    json status;
    initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
    ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << program.stderr_text();
  }

  // The files under the intermediate-output directory.
  std::vector<fs::path> intermediate_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(intermediate, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }
};

// The children of `parent` named `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid));
  }
  return out;
}

// Gone, or a zombie: it runs no more.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

TEST(ChildrenE2e, AKilledProgramTakesItsEncoderWithItAndTheNextStartClearsItsIntermediateFiles) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  SlowEncode road;
  road.start();
  ASSERT_TRUE(road.program.client);
  const json args{{"files", json::array({{{"absolutePath", road.clip.string()}}})},
                  {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                  {"newFilesMode", "TRIGGER_IF_IDLE"}};
  ASSERT_TRUE(ok(road.program.call("feature_mf_handle_files", args)).is_null());

  // The encoder runs and has begun its intermediate file.
  const pid_t program = road.program.process->pid();
  std::vector<pid_t> encoders;
  ASSERT_TRUE(eventually(
      [&] {
        encoders = children_named(program, "ffmpeg");
        return !encoders.empty() && !road.intermediate_files().empty();
      },
      test_support::default_timeout))
      << road.program.stderr_text();

  ASSERT_TRUE(road.program.process->signal(SIGKILL));
  EXPECT_EQ(road.program.process->wait(), -SIGKILL);
  for (const pid_t encoder : encoders) {
    const bool ended = eventually([&] { return has_ended(encoder); }, test_support::default_timeout);
    EXPECT_TRUE(ended) << "ffmpeg " << encoder << " outlived the program";
    if (!ended) ::kill(encoder, SIGKILL);
  }
  const auto left = road.intermediate_files();
  ASSERT_FALSE(left.empty()) << "the killed run left its file";

  road.program.client.reset();
  road.program.process.reset();
  road.start();
  ASSERT_TRUE(road.program.client);
  EXPECT_TRUE(eventually([&] { return road.intermediate_files().empty(); }, test_support::default_timeout))
      << left.front();
  road.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
