// Validating installed dependencies laid out by the test: every way one can
// fail, what a success records, and the snapshots of a whole list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>

#include "features/deps/validation_support.hpp"
#include "runtime/channel.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deps::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Type = ValidationStatus::Type;

constexpr const char* kZeros = "0000000000000000000000000000000000000000000000000000000000000000";

class Validation : public DepsFixture {
 public:
  // The two layers mean different things. An error value says a step could not be carried out; a
  // status of type Error says the check ran and the dependency did not pass.
  Result<ValidationStatus> validate(const ExecutableDependency& d,
                                    service::osexec::executor::CollectOptions trial = service::osexec::executor::kTrialRunOptions) {
    return block_on(provider(trial).validate_dependency(d));
  }
  // Hashes the file as it is now, so it follows whatever a test last wrote there.
  std::string sha_of(const ExecutableDependency& d) { return security::sha256_hex(read_bytes(executable_of(d))); }
};

// Each case starts from an installed tool of its own name whose script
// prints and exits 0, with the downloader's record, and changes one thing.
struct Arranged {
  ExecutableDependency d;
  // Resetting this means no record is stored for the case.
  std::optional<DependencyMetadataRecord> record;
};
struct ErrorCase {
  std::string name;
  // Runs before the record is stored, so it may change the files, the dependency or the record.
  std::function<void(Validation&, Arranged&)> arrange;
  std::string message;
  // A function and not a text, because the paths and digests in it are known only once the tool is
  // installed.
  std::function<std::string(Validation&, const ExecutableDependency&)> details;
};

// In each case everything else is in order, so the status can come from the one change alone. For
// the executable's checksum, "expected" is the record's digest and "actual" the file's. For the
// download address and checksum, "expected" is the manifest's value and "actual" the record's. A
// file without its execute bit is reported just like a missing one.
TEST_F(Validation, EveryErrorStatusCarriesItsExactDetails) {
  using D = const ExecutableDependency&;
  // The pattern ^built fails although a line begins with it: the combined output is "tool version
  // 1.2", a line feed, then "built today", and ^ matches at the start of the whole text, not after
  // a line feed. A pattern that does not compile gives the same message as one that is not found.
  const std::vector<ErrorCase> cases = {
      {"missing executable", [](Validation& t, Arranged& a) { std::filesystem::remove(t.executable_of(a.d)); },
       "deps-provider-validation-executable-not-found", [](Validation& t, D d) { return "path: " + t.executable_of(d).string(); }},
      {"no record", [](Validation&, Arranged& a) { a.record.reset(); },
       "deps-provider-validation-metadata-not-found", [](Validation&, D d) { return "name: " + d.name; }},
      {"later schema", [](Validation&, Arranged& a) { a.record->schema_version = 2; },
       "deps-provider-validation-metadata-schema-mismatch",
       [](Validation&, D d) { return "name: " + d.name + ", schema_version: 2"; }},
      {"executable replaced", [](Validation&, Arranged& a) { a.record->app_managed_executable_sha256 = kZeros; },
       "deps-provider-validation-metadata-executable-checksum-mismatch",
       [](Validation& t, D d) { return "name: " + d.name + ", expected: " + kZeros + ", actual: " + t.sha_of(d); }},
      {"url differs in letter case", [](Validation&, Arranged& a) { a.record->download_url = "https://a.test/Tool.zip"; },
       "deps-provider-validation-metadata-download-url-mismatch",
       [](Validation&, D d) { return "name: " + d.name + ", expected: https://a.test/tool.zip, actual: https://a.test/Tool.zip"; }},
      {"new version in the manifest", [](Validation&, Arranged& a) { a.d.download_sha256 = "cd34"; },
       "deps-provider-validation-metadata-download-checksum-mismatch",
       [](Validation&, D d) { return "name: " + d.name + ", expected: cd34, actual: ab12"; }},
      {"no execute bit", [](Validation& t, Arranged& a) { ::chmod(t.executable_of(a.d).c_str(), 0644); },
       "deps-provider-validation-executable-not-found", [](Validation& t, D d) { return "path: " + t.executable_of(d).string(); }},
      {"unexpected exit code",
       [](Validation& t, Arranged& a) {
         // The new script has another digest, so the record is taken again on the next line. With
         // the old one, validation would stop at the checksum and the exit code would not be
         // reached.
         t.install_script(a.d, "echo 'out put'; echo oops >&2; exit 3");
         a.record = t.downloaded_record(a.d);
       },
       "deps-provider-validation-executable-healthcheck-failed",
       [](Validation&, D) { return std::string("code: 3, expected: 0, stdout: 'out put\n', stderr: 'oops\n'"); }},
      {"expected code other than 0", [](Validation&, Arranged& a) { a.d.healthcheck.exit_code = 1; },
       "deps-provider-validation-executable-healthcheck-failed",
       [](Validation&, D) { return std::string("code: 0, expected: 1, stdout: 'tool version 1.2\n', stderr: 'built today\n'"); }},
      {"pattern not found", [](Validation&, Arranged& a) { a.d.healthcheck.combined_output_regex = "^built"; },
       "deps-provider-validation-executable-healthcheck-regex-error", [](Validation&, D) { return std::string("regex: ^built"); }},
      {"pattern does not compile", [](Validation&, Arranged& a) { a.d.healthcheck.combined_output_regex = "("; },
       "deps-provider-validation-executable-healthcheck-regex-error", [](Validation&, D) { return std::string("regex: ("); }},
  };
  int k = 0;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name, tool1 to tool11, and so its own directory and record. Nothing
    // carries over from one case to the next.
    Arranged a{tool("tool" + std::to_string(++k)), std::nullopt};
    install_script(a.d, "echo 'tool version 1.2'; echo 'built today' >&2");
    a.record = downloaded_record(a.d);
    c.arrange(*this, a);
    // Stored after the change, so that edits to the record reach the database.
    if (a.record) put_record(a.d.name, *a.record);
    // Empty for the case without a record, so the comparison below also shows that a failed
    // validation creates none.
    const std::string before = stored_text(a.d.name);

    auto got = validate(a.d);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(*got, error_status(c.message, c.details(*this, a.d)));
    EXPECT_EQ(stored_text(a.d.name), before) << "a failing validation leaves the record as it was";
  }
}

// The pattern is searched anywhere: in standard error after the line feed too.
TEST_F(Validation, APatternFoundAnywhereInTheCombinedOutputPasses) {
  ExecutableDependency d = tool();
  // Matches "1.2", the line feed that ends standard output, then "built today" from standard
  // error. This works because standard error follows standard output directly, with nothing put
  // between them.
  d.healthcheck.combined_output_regex = "1\\.2\n(?s:.)*today";
  install_script(d, "echo 'tool version 1.2'; echo 'built today' >&2");
  put_record(d.name, downloaded_record(d));
  auto got = validate(d);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, success_status());
}

TEST_F(Validation, ChecksumsCompareWithoutCaseAndTheManifestsBlanksAreIgnored) {
  ExecutableDependency d = tool();
  // Blanks are trimmed from the manifest's values and digests are compared without case: "  AB12
  // \n" becomes "AB12" and equals the record's "ab12". The address is trimmed too, but its letter
  // case still counts, as the error cases show.
  d.download_sha256 = "  AB12 \n";
  d.download_url = " https://a.test/tool.zip\t";
  install_script(d, "echo ok");
  auto r = downloaded_record(d);
  // The downloader's record copies the manifest's values with their blanks. They are overwritten
  // with plain ones so that the two sides really differ.
  r.download_url = "https://a.test/tool.zip";
  r.download_sha256 = "ab12";
  r.app_managed_executable_sha256 = utils::ascii_upper(r.app_managed_executable_sha256);
  put_record(d.name, r);
  auto got = validate(d);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, success_status());
}

TEST_F(Validation, WithoutAPatternTheExitCodeAloneDecides) {
  ExecutableDependency d = tool();
  // Success means the expected code, not zero. The script prints nothing, and without a pattern
  // that does not matter.
  d.healthcheck.exit_code = 7;
  install_script(d, "exit 7");
  put_record(d.name, downloaded_record(d));
  auto got = validate(d);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, success_status());
}

// A program that does not end by itself must still give a status in bounded time and with bounded
// details. Such a run is reported with the code -1 as an ordinary healthcheck failure, not as an
// error value.
TEST_F(Validation, AHungOrChattyExecutableEndsWithinItsBounds) {
  struct Case {
    std::string name;
    std::string script;
    std::size_t max_details;
  };
  // With exec the shell is replaced by the program, so ending the process ends sleep or yes itself
  // and leaves no child holding the output open. The hung program prints nothing, so its details
  // stay short; the endless one gets room for the output that is kept.
  for (const Case& c : {Case{"hung", "exec sleep 3600", 200}, Case{"endless output", "exec yes", 2000}}) {
    SCOPED_TRACE(c.name);
    ExecutableDependency d = tool(c.name == "hung" ? "hung" : "chatty");
    install_script(d, c.script);
    put_record(d.name, downloaded_record(d));
    // Two seconds for the run and a limit of 1000 on the output kept, so the test does not wait
    // for the default bounds.
    auto got = validate(d, {2s, 1000});
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->message, "deps-provider-validation-executable-healthcheck-failed");
    EXPECT_THAT(got->details, StartsWith("code: -1, expected: 0, stdout: '"));
    EXPECT_LE(got->details.size(), c.max_details);
  }
}

TEST_F(Validation, StepsThatCannotBeCarriedOutAreErrorValues) {
  struct Case {
    std::string name;
    std::function<void(Validation&, const ExecutableDependency&)> arrange;
    // Beginnings of the outermost messages. The rest of each holds a temporary path that differs
    // between runs.
    std::vector<std::string> chain_start;
  };
  // The directory is present, so it is not reported as missing, but its bytes cannot be read for
  // the checksum. The unlicensed tool passes its healthcheck and fails afterwards, on reading the
  // licences text.
  const std::vector<Case> cases = {
      {"folder",
       [](Validation& t, const ExecutableDependency& d) {
         std::filesystem::remove(t.executable_of(d));
         std::filesystem::create_directories(t.executable_of(d));
       },
       {"deps-provider-validation-checksum name=folder path=", "deps-checksum-read path="}},
      {"unlicensed",
       [](Validation& t, const ExecutableDependency& d) { std::filesystem::remove(t.directory_of(d) / "LICENSES-ALL.md"); },
       {"deps-provider-validation-read-licences name=unlicensed path=", "fs-read-text-error path="}},
  };
  // A directory in place of the executable; no licences text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutableDependency d = tool(c.name);
    install_script(d, "echo ok");
    put_record(d.name, downloaded_record(d));
    // The change comes after the record is taken, because the digest needs the real executable to
    // be there.
    c.arrange(*this, d);
    const std::string before = stored_text(d.name);
    auto got = validate(d);
    ASSERT_FALSE(got);
    const auto chain = got.error().chain();
    ASSERT_GE(chain.size(), c.chain_start.size());
    for (std::size_t k = 0; k < c.chain_start.size(); ++k) EXPECT_THAT(chain[k], StartsWith(c.chain_start[k]));
    // For the unlicensed tool this shows that a passed healthcheck is not recorded on its own: the
    // licences text must be read as well.
    EXPECT_EQ(stored_text(d.name), before);

    // The list turns the error value into its status, with the full text.
    auto [tx, rx] = runtime::channel<ValidationStatuses>(8);
    // Nobody receives here, so the channel must have room for what is sent: queued, validating and
    // one finished task make three snapshots, within its 8.
    const ValidationStatuses all = block_on(provider().validate_all({d}, tx));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(c.name).message, "deps-provider-validation-executable-error");
    EXPECT_EQ(all.at(c.name).details, got.error().render());
  }
}

TEST_F(Validation, ARealProgramPassesAndItsRecordKeepsTheLicencesText) {
  ExecutableDependency d = tool("ffmpeg");
  d.archive_path = "ffmpeg";
  d.healthcheck.args = {"-version"};
  d.healthcheck.combined_output_regex = "ffmpeg version";
  // Needs ffmpeg installed at this path on the test machine. The program is copied whole, so the
  // digest and the healthcheck run are those of a real binary.
  install(d, read_bytes("/usr/bin/ffmpeg"));
  write_file(directory_of(d) / "LICENSES-ALL.md", "# FFmpeg\n\nLGPL — «text»\n");
  put_record(d.name, downloaded_record(d));
  // Before the validation the record holds just what the downloader knows, without the three
  // optional members.
  EXPECT_EQ(stored_text("ffmpeg"), R"({"schema_version":1,"download_url":"https://a.test/tool.zip","download_sha256":"ab12",)"
                                   R"("app_managed_executable_sha256":")" + sha_of(d) + R"("})");

  auto got = validate(d);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, success_status());
  const std::string sha = sha_of(d);
  // A success adds the digest that passed the healthcheck, the licences text and the digest the
  // text belongs to. Both digests are the executable's own. The dash and the quotation marks are
  // stored as they are, and line feeds are escaped.
  EXPECT_EQ(stored_text("ffmpeg"),
            R"({"schema_version":1,"download_url":"https://a.test/tool.zip","download_sha256":"ab12",)"
            R"("app_managed_executable_sha256":")" + sha + R"(","last_successful_healthcheck_sha256":")" + sha +
                R"(","licences_markdown":"# FFmpeg\n\nLGPL — «text»\n","licences_executable_sha256":")" + sha + R"("})");

  // The next start finds the record saying as much; a changed text is stored.
  const std::string stored = stored_text("ffmpeg");
  // Validating again with nothing changed leaves the stored text identical.
  ASSERT_TRUE(validate(d));
  EXPECT_EQ(stored_text("ffmpeg"), stored);
  // The executable is the same and only the text differs, so an unchanged digest must not keep the
  // old licences in the record.
  write_file(directory_of(d) / "LICENSES-ALL.md", "# FFmpeg\n\nGPL\n");
  ASSERT_TRUE(validate(d));
  EXPECT_THAT(stored_text("ffmpeg"), ::testing::HasSubstr(R"("licences_markdown":"# FFmpeg\n\nGPL\n")"));
}

TEST_F(Validation, NamesAndArchivePathsThatLeaveTheDependenciesDirectoryAreRefused) {
  // A script that would leave a mark if it ever ran.
  write_file(dir.path() / "data/com.quenlo/x/bin/tool", "#!/bin/sh\ntouch '" + (dir / "ran") + "'\n", true);
  // With the licences in place too, the tool outside the directory looks complete, so a refusal
  // cannot be put down to a missing file.
  write_file(dir.path() / "data/com.quenlo/x/LICENSES-ALL.md", "# x\n");
  struct Case {
    std::string name;
    std::string archive_path;
  };
  // Several cases lead to the planted script. For example, from tool/bin the three steps up in
  // "bin/../../../x/bin/tool" pass tool and the dependencies directory, and x/bin/tool then names
  // it. An absolute archive path would replace the directory when the two are joined. The empty
  // name, "a/b" and the name with a zero byte are refused for their form; the explicit length 3
  // keeps that byte from ending the string.
  for (const Case& c : {Case{"../x", "bin/tool"}, Case{"..", "x/bin/tool"}, Case{".", "../x/bin/tool"}, Case{"", "bin/tool"},
                        Case{"a/b", "bin/tool"}, Case{std::string("a\0b", 3), "bin/tool"}, Case{"tool", "../../x/bin/tool"},
                        Case{"tool", "bin/../../../x/bin/tool"}, Case{"tool", "/bin/sh"}}) {
    SCOPED_TRACE(c.name + " " + c.archive_path);
    ExecutableDependency d = tool(c.name);
    d.archive_path = c.archive_path;
    // No record is stored for these names, yet the answer is the path error and not a status about
    // missing metadata, so the path is checked first.
    auto got = validate(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "deps-provider-unsafe-path name=" + c.name);
    auto directory = provider().dependency_directory(d);
    // The directory depends on the name alone. For "tool" it is given even though the archive path
    // is bad, so a caller holding a directory has not had the archive path checked.
    EXPECT_EQ(!directory, c.name != "tool");
    if (!directory) {
      EXPECT_EQ(directory.error().message(), "deps-provider-unsafe-path name=" + c.name);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_EQ(stored_text("../x"), "");
}

// ---------------------------------------------------------------- the list

class ValidateAll : public DepsFixture {
 protected:
  // A validation in progress: the map it will return, and the snapshots it sends on the way.
  struct Run {
    std::future<ValidationStatuses> result;
    runtime::Receiver<ValidationStatuses> snapshots;
  };
  // The provider outlives the run.
  Run start(std::vector<ExecutableDependency> list) {
    // The channel has room for more snapshots than these lists produce. The sender is moved into
    // the task, so the channel closes when the task is done and a last recv gives nothing.
    auto [tx, rx] = runtime::channel<ValidationStatuses>(16);
    // The task works on this provider after start has returned, so a member keeps it alive.
    // Calling start again would destroy it, so an earlier run must have ended by then.
    running_ = std::make_unique<Provider>(provider());
    auto task = running_->validate_all(std::move(list), std::move(tx));
    // The task runs alongside the test, which can then read snapshots and act between them.
    return {boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future), std::move(rx)};
  }
  std::unique_ptr<Provider> running_;
  // A closed channel fails the expectation and gives an empty map, so the test goes on to a failed
  // comparison without touching an absent value.
  ValidationStatuses next(Run& run) {
    auto snapshot = block_on(run.snapshots.recv());
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(ValidationStatuses{});
  }
  // The map a snapshot should equal while every dependency is still in the same state.
  static ValidationStatuses all_of(const std::vector<std::string>& names, Type type) {
    ValidationStatuses out;
    for (const auto& n : names) out[n] = ValidationStatus{.type = type, .message = {}, .details = {}};
    return out;
  }
};

TEST_F(ValidateAll, SnapshotsFollowTheTasksInTheOrderTheyFinish) {
  // "slow" waits for the test's word, given once both others have finished.
  const std::string release = dir / "release";
  ExecutableDependency slow = tool("slow"), quick = tool("quick"), broken = tool("broken");
  // Polls for the release file at most 3000 times with 0.02 seconds between, about a minute, so
  // the script ends by itself even if the file is not written.
  install_script(slow, "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done");
  install_script(quick, "exit 0");
  install_script(broken, "exit 0");
  // The broken tool gets no record on purpose. Its executable is in order, so it fails for want of
  // metadata.
  for (const auto& d : {slow, quick}) put_record(d.name, downloaded_record(d));

  Run run = start({slow, quick, broken});
  const std::vector<std::string> names = {"broken", "quick", "slow"};
  // The first snapshot has every task queued and the second has every one validating. Later ones
  // come one for each task that finishes.
  EXPECT_EQ(next(run), all_of(names, Type::Queued));
  ValidationStatuses seen = all_of(names, Type::Validating);
  EXPECT_EQ(next(run), seen);
  // The quick and the broken tool may finish in either order, so the loop counts changes and does
  // not ask which came first.
  for (int finished = 0; finished < 2; ++finished) {
    const ValidationStatuses snapshot = next(run);
    // Exactly one more entry has its final status.
    int changed = 0;
    // Each difference from the previous snapshot adds one. A name that was not there before would
    // throw.
    for (const auto& [name, status] : snapshot) changed += status != seen.at(name);
    EXPECT_EQ(changed, 1);
    seen = snapshot;
  }
  EXPECT_EQ(seen.at("quick"), success_status());
  EXPECT_EQ(seen.at("broken"), error_status("deps-provider-validation-metadata-not-found", "name: broken"));
  // The release file does not exist yet, so the slow tool cannot have finished. Its place at the
  // front of the list did not hold up the others.
  EXPECT_EQ(seen.at("slow").type, Type::Validating);

  // Written only now, which makes the order certain without relying on timing.
  write_file(release, "");
  ValidationStatuses last = next(run);
  EXPECT_EQ(last.at("slow"), success_status());
  // The returned map equals the last snapshot, so a listener that read to the end has the same
  // answer as the caller.
  EXPECT_EQ(run.result.get(), last);
  EXPECT_FALSE(block_on(run.snapshots.recv()).has_value());
}

TEST_F(ValidateAll, AnEmptyListGivesTwoEmptySnapshotsAndAnEmptyMap) {
  // The queued and validating snapshots are sent even with no tasks, so a listener hears that the
  // validation began and ended.
  Run run = start({});
  EXPECT_EQ(next(run), ValidationStatuses{});
  EXPECT_EQ(next(run), ValidationStatuses{});
  EXPECT_EQ(run.result.get(), ValidationStatuses{});
  EXPECT_FALSE(block_on(run.snapshots.recv()).has_value());
}

TEST_F(ValidateAll, AReceiverThatIsGoneIsNoFailure) {
  ExecutableDependency d = tool();
  install_script(d, "exit 0");
  put_record(d.name, downloaded_record(d));
  // The receiver is moved into an inner scope and destroyed there, before the run starts. The
  // sends then have nowhere to go, and the channel's room for 1 is less than the three snapshots
  // of a single task, yet the validation must finish and return its full result.
  auto [tx, rx] = runtime::channel<ValidationStatuses>(1);
  { auto dropped = std::move(rx); }
  const ValidationStatuses all = block_on(provider().validate_all({d}, tx));
  EXPECT_EQ(all, (ValidationStatuses{{"tool", success_status()}}));
}

}  // namespace
}  // namespace quenlo::features::deps::test
