// The two passphrase stores through the real binary in private homes: the
// basic store's file on a machine with no session bus at all, the README's
// road over it across two starts, and the starts that refuse because their
// passphrase is kept by the other store, leaving every database as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/main_road.hpp"
#include "e2e/no_session_bus.hpp"
#include "platform/keyring_session.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::names_in;

constexpr std::string_view kBasic = "--password-store=basic";

// Only builds the path and creates nothing, so the tests can use it to check that the file is
// absent as well as that it is there.
fs::path secrets_file(const PrivateHome& home) { return home.tmp.path() / "config" / "quenlo" / "secrets"; }

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 fails if one of those is set too. When stat fails, the zeroed struct makes this return 0
// after recording the failure.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The passphrase as the basic store's file holds it (its one secret, in hex).
std::string passphrase_in(const fs::path& file) {
  // A file that cannot be opened ends the loop at once and gives the empty string, just like one
  // with nothing but comments.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hex is whatever follows the last space. On a line with no space, rfind gives npos, and
    // npos + 1 wraps to 0, so the whole line is taken.
    const std::string hex = line.substr(line.rfind(' ') + 1);
    std::string out;
    // Each pair of digits becomes one byte: "6b65" gives 0x6b and 0x65, the text "ke". An odd last
    // digit is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  return {};
}

// Replaces the arguments rather than adding to them, so one home can be started with one store and
// then the other. std::nullopt passes no store option, which is the default start.
void start_with(PrivateHome& home, std::optional<std::string_view> store) {
  home.args = {"--headless"};
  if (store) home.args.emplace_back(*store);
}

// Both databases exist: the initialisation opened them with the passphrase.
void wait_for_databases(const PrivateHome& home, Running& program) {
  // A fatal assertion in a helper returns from the helper only: after a timeout the caller still
  // runs on, and first_start still stops its program.
  ASSERT_TRUE(test_support::eventually(
      [&] { return fs::exists(home.stores_database) && fs::exists(home.extensions_database); },
      test_support::default_timeout))
      << program.stderr_text();
}

// A start with `store` that makes both databases, then ends.
void first_start(PrivateHome& home, std::optional<std::string_view> store) {
  // The program is stopped before this returns, so the caller can record or change the files it
  // left without a running program touching them.
  start_with(home, store);
  Running program(home);
  ASSERT_TRUE(program.client);
  wait_for_databases(home, program);
  program.stop();
}

std::vector<std::string> database_names(const PrivateHome& home) { return names_in(home.databases); }

// A start with `store` that must refuse its passphrase: the error line that
// says why, once the last step that could have opened a database failed too.
std::string refused_start(PrivateHome& home, std::optional<std::string_view> store) {
  start_with(home, store);
  Running program(home);
  // gtest's fatal assertions need a function that returns void, so this one records the failure
  // and returns early by hand.
  EXPECT_TRUE(program.client);
  if (!program.client) return {};
  EXPECT_TRUE(program.process->wait_for_stderr("quenlo-start-failed init-app-failed-database-encryption-key-init\n"))
      << program.stderr_text();
  EXPECT_TRUE(program.process->wait_for_stderr("ERROR init-app-failed-database-init: ")) << program.stderr_text();
  program.stop();
  const std::string text = program.stderr_text();
  const auto at = text.find("ERROR init-app-failed-database-encryption-key-init: ");
  // The line is cut before its newline; without one, the oversized count makes substr run to the
  // end. A missing error line gives the empty string, so the callers' searches for its wording
  // fail.
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

TEST(PasswordStoreE2e, WithoutASessionBusTheBasicStoreCarriesTheReadmeRoadAcrossTwoStarts) {
  // Declared first, so the variables are gone before the program inherits the environment, and
  // come back only after road is destroyed.
  NoSessionBus no_bus;
  MainRoad road;
  // Nothing below sets the arguments again: the second start relies on the ones stored in
  // road.home here.
  start_with(road.home, kBasic);
  road.start();
  ASSERT_TRUE(road.client);
  ASSERT_TRUE(road.process->wait_for_stderr("quenlo-ready\n")) << road.process->stderr_text();

  const fs::path file = secrets_file(road.home);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  const std::string passphrase = passphrase_in(file);
  // 64 counts decoded bytes, so the file holds 128 hex digits.
  ASSERT_EQ(passphrase.size(), 64u);

  const json args{{"files", json::array({{{"absolutePath", road.clip.string()}}})},
                  {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                  {"newFilesMode", "TRIGGER_IF_IDLE"}};
  ASSERT_TRUE(road.program.call("feature_mf_handle_files", args).ok);
  json file_state;
  while (true) {
    auto event = road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    // Only one file was added, so the first entry is the clip.
    file_state = files_of(*event).begin().value();
    const std::string state = file_state.at("status").at("type").get<std::string>();
    if (state == "completed" || state == "error") break;
  }
  ASSERT_EQ(file_state.at("status").at("type"), "completed") << file_state.dump() << road.process->stderr_text();
  EXPECT_TRUE(fs::exists(road.clips / "clip 1.mp4"));
  const auto history = [](Running& program) {
    return program.call("feature_ext_get_jobs_history", {{"offset", 0}, {"limit", -1}}).value;
  };
  json rows;
  // The row is polled for, as the completed event alone is not taken as proof that it is written.
  // Each try stores its answer in rows, so a failure prints the last one.
  ASSERT_TRUE(test_support::eventually([&] { return (rows = history(road.program)).value("total_count", 0) == 1; },
                                       test_support::default_timeout))
      << rows.dump();
  road.stop();
  EXPECT_EQ(road.process->stderr_text().find(passphrase), std::string::npos) << "the passphrase is never written out";

  // The second start opens the same databases with the file's passphrase.
  Running again(road.home.start_with_config(), road.home.socket);
  ASSERT_TRUE(again.client);
  ASSERT_TRUE(again.process->wait_for_stderr("quenlo-ready\n")) << again.stderr_text();
  // Nothing is compressed in this run, so the one row has to come from the first run; a new, empty
  // database would stay at 0 until the timeout.
  ASSERT_TRUE(test_support::eventually([&] { return (rows = history(again)).value("total_count", 0) == 1; },
                                       test_support::default_timeout))
      << rows.dump() << again.stderr_text();
  EXPECT_EQ(rows.at("items").at(0).at("input_file_path"), road.clip.string()) << rows.dump();
  EXPECT_EQ(passphrase_in(file), passphrase);
  for (const std::string& name : database_names(road.home)) EXPECT_EQ(name.find(".broken-"), std::string::npos) << name;
  again.stop();
}

TEST(PasswordStoreE2e, ADefaultStartWhileThePassphraseFileExistsRefusesAndMakesNoNewPassphrase) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  first_start(home, kBasic);
  const fs::path file = secrets_file(home);
  const std::string kept = test_support::read_file(file);
  // Recorded between the two starts, as the state that the refused start must leave behind.
  const auto names = database_names(home);
  ASSERT_EQ(PrivateHome::passphrase(), "") << "the keyring was never asked to keep it";

  // Its databases fail to open on the same refusal; nothing is set aside.
  const std::string said = refused_start(home, std::nullopt);
  EXPECT_NE(said.find(file.string() + " holds the secrets of starts with --password-store=basic: start Quenlo with "
                                      "--password-store=basic to use them"),
            std::string::npos)
      << said;
  EXPECT_EQ(PrivateHome::passphrase(), "");
  EXPECT_EQ(test_support::read_file(file), kept);
  EXPECT_EQ(database_names(home), names);
}

TEST(PasswordStoreE2e, ABasicStartWhileTheKeyringHoldsThePassphraseRefusesAndWritesNoFile) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  first_start(home, std::nullopt);
  const std::string passphrase = PrivateHome::passphrase();
  ASSERT_EQ(passphrase.size(), 64u);
  // With its databases, then with them moved away: the keyring's passphrase alone stops it.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "databases moved away" : "databases in place");
    if (moved) fs::rename(home.databases, home.tmp.path() / "moved-away");
    // Taken after the move, so in the second pass the last comparison shows that the refused start
    // made no new databases.
    const auto names = database_names(home);
    const std::string said = refused_start(home, kBasic);
    EXPECT_NE(said.find("no file " + secrets_file(home).string() +
                        " holds this secret, but the secret service does: start Quenlo without "
                        "--password-store=basic to use it"),
              std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(secrets_file(home)));
    EXPECT_EQ(PrivateHome::passphrase(), passphrase);
    EXPECT_EQ(database_names(home), names);
  }
}

TEST(PasswordStoreE2e, WithoutASessionBusABasicStartThatFindsDatabasesButNoFileRefuses) {
  NoSessionBus no_bus;
  PrivateHome home;
  first_start(home, kBasic);
  const auto names = database_names(home);
  // With no bus and no file, the databases are the only sign left that a passphrase was ever made.
  fs::remove(secrets_file(home));

  const std::string said = refused_start(home, kBasic);
  EXPECT_NE(said.find("but " + home.stores_database.string() + " exists, and only that secret opens it"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("move " + home.databases.string() + " away"), std::string::npos) << said;
  // A new file here would hold a passphrase that does not open the databases already there.
  EXPECT_FALSE(fs::exists(secrets_file(home)));
  EXPECT_EQ(database_names(home), names);
}

TEST(PasswordStoreE2e, RemovingAllDataTakesThePassphraseFileWithIt) {
  NoSessionBus no_bus;
  PrivateHome home;
  start_with(home, kBasic);
  const fs::path run = home.tmp.path() / "run";
  const fs::path temp = home.tmp.path() / "tmp";
  // The mode of a new directory depends on the umask, so it is then set to exactly 0700, as a
  // runtime directory must be the user's alone.
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(temp);
  Running program(home, {{"XDG_RUNTIME_DIR", run.string()}, {"TMPDIR", temp.string()}});
  ASSERT_TRUE(program.client);
  wait_for_databases(home, program);
  ASSERT_TRUE(fs::exists(secrets_file(home)));
  ASSERT_TRUE(program.past_start()) << program.stderr_text();
  const auto answer = program.call("feature_settings_remove_all_data_and_quit");
  ASSERT_TRUE(answer.ok) << answer.text << program.stderr_text();
  // Checked before waiting for the exit: the file must be gone by the time the call answers.
  EXPECT_FALSE(fs::exists(secrets_file(home)));
  EXPECT_TRUE(program.process->wait()) << "the program did not end";
  // The end of the process is not taken to mean that the data is gone, so its removal gets up to
  // 60 seconds more.
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(home.data); }, std::chrono::seconds(60)));
  // Checked again, because a program on its way out must not write the file back.
  EXPECT_FALSE(fs::exists(secrets_file(home)));
}

}  // namespace
}  // namespace quenlo::e2e
