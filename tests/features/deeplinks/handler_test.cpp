// What a link may ask of the user's files, the question before it moves
// originals or writes elsewhere, and what its reports carry.
#include "features/deeplinks/deeplinks.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "codec/base64.hpp"
#include "runtime/test_support.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::deeplinks {
namespace {

using test_support::ReportingApp;

// Answers each question from its queue and keeps what it was asked.
class AnsweringDialogs final : public shell::Dialogs {
 public:
  // The queue needs one answer for each question a test will cause, in the order asked: confirm
  // takes the front entry without looking whether one is left.
  explicit AnsweringDialogs(std::deque<bool> answers) : answers_(std::move(answers)) {}
  runtime::Task<Result<std::optional<std::string>>> save_file(shell::SaveFileDialog) override {
    // Links are answered through confirm alone in these tests, so the other dialogs return an
    // error instead of a made-up choice.
    co_return fail("unused");
  }
  runtime::Task<Result<std::vector<std::filesystem::path>>> open_files(shell::OpenFileDialog) override {
    co_return fail("unused");
  }
  runtime::Task<Result<bool>> confirm_quit(shell::QuitConfirmation) override { co_return fail("unused"); }
  runtime::Task<Result<bool>> confirm(shell::Confirmation dialog) override {
    // The body has no suspension point, so the lock is taken and released on one thread. It guards
    // both the answers and the record, since the runtime has two workers.
    std::lock_guard lock(mutex_);
    asked_.push_back(dialog.message);
    const bool answer = answers_.front();
    answers_.pop_front();
    co_return answer;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::vector<std::string> asked_;
};

// Sets the path and the choices and leaves presetsOverride at its default, so what a check says
// comes from these two values.
mf::InputFile file_with(std::string path, mf::CurrentFileParams params) {
  mf::InputFile file;
  file.absolutePath = std::move(path);
  file.params = std::move(params);
  return file;
}

// Turns success and failure into one text, so a table can hold both in a single expected column.
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(DeeplinkHandler, EveryPathMustBeAbsoluteAndPresentAndEveryChoiceStayWhereItIsMeant) {
  test_support::TempDir dir;
  const std::string present = (dir.path() / "a.mp4").string();
  std::ofstream(present) << "x";
  // The message names the first path that fails, so a good path ahead of it changes nothing.
  // Relative paths are refused rather than resolved against the working directory. In the last row
  // the explicit lengths keep the NUL byte: 23 characters up to the opening quote, 4 of path and
  // the closing quote make 28. That path is refused although it starts with a slash.
  const struct {
    std::vector<std::string> paths;
    std::string expected;
  } path_cases[] = {
      {{present}, "ok"},
      {{present, "b.mp4"}, "Path is not absolute: 'b.mp4'"},
      {{"./a.mp4"}, "Path is not absolute: './a.mp4'"},
      {{present, (dir.path() / "gone.mp4").string()}, "Path does not exist: '" + (dir.path() / "gone.mp4").string() + "'"},
      {{std::string("/a\0b", 4)}, std::string("Path is not absolute: '/a\0b'", 28)},
  };
  for (const auto& c : path_cases) EXPECT_EQ(error_of(check_paths(c.paths)), c.expected) << c.paths.back();

  const auto named = [](std::string name) {
    mf::CurrentFileParams params;
    params.outputFileName = mf::file_params::SpecificName{std::move(name)};
    return params;
  };
  const auto into = [](std::string directory) {
    mf::CurrentFileParams params;
    params.outputDirectory = mf::file_params::CustomDirectory{std::move(directory)};
    return params;
  };
  // A name has to be a single component, so a slash, ".." and the empty name are refused. A
  // directory has to be absolute, but the test creates no /srv/out, so being accepted does not
  // depend on its existence.
  const struct {
    mf::CurrentFileParams params;
    const char* expected;
  } choice_cases[] = {
      {named("out.mp4"), "ok"},
      {named("../x"), "Name is not one path component: '../x'"},
      {named("a/b"), "Name is not one path component: 'a/b'"},
      {named(".."), "Name is not one path component: '..'"},
      {named(""), "Name is not one path component: ''"},
      {into("/srv/out"), "ok"},
      {into("out"), "Directory is not absolute: 'out'"},
  };
  for (const auto& c : choice_cases) {
    const std::vector<mf::InputFile> files{file_with("/a.mp4", c.params)};
    EXPECT_EQ(error_of(check_choices(files)), c.expected) << c.expected;
  }
}

TEST(DeeplinkHandler, MovingOriginalsOrWritingElsewhereNeedsConsentWithTheCountAndTheDirectories) {
  mf::CurrentFileParams trash;
  trash.inputFileBehaviour = mf::InputFileBehaviourParams::MoveToTrash;
  mf::CurrentFileParams elsewhere;
  elsewhere.outputDirectory = mf::file_params::CustomDirectory{"/srv/out"};
  mf::CurrentFileParams here;
  here.outputDirectory = mf::file_params::SameAsInput{};

  // Neither an explicit SameAsInput nor a plain path without choices raises the question.
  EXPECT_FALSE(consent_needed({file_with("/a.mp4", here), mf::input_files_from_paths({"/b.mp4"}).front()}));
  const auto both = consent_needed(
      {file_with("/a.mp4", trash), file_with("/b.mp4", elsewhere), file_with("/c.mp4", elsewhere)});
  ASSERT_TRUE(both);
  // Three files give the count 3. The first alone sets trash, and /srv/out, chosen by two files,
  // is listed once.
  EXPECT_EQ(both->count, 3u);
  EXPECT_TRUE(both->trash);
  EXPECT_EQ(both->directories, std::vector<std::string>{"/srv/out"});
}

TEST(DeeplinkHandler, ReportsCarryNoQueryAndARefusedQuestionLeavesNoTrace) {
  runtime::test::CurrentRuntime current{2};
  ReportingApp app;
  // The first compress link takes the false and the second the true. This pointer keeps the test's
  // own type, so asked() stays reachable after the app is given the interface.
  auto dialogs = std::make_shared<AnsweringDialogs>(std::deque<bool>{false, true});
  app.manage(std::static_pointer_cast<shell::Dialogs>(dialogs));
  test_support::TempDir dir;
  const std::string present = (dir.path() / "a.mp4").string();
  std::ofstream(present) << "x";
  const std::string trash = codec::base64url_encode(R"({"inputFileBehaviour":{"type":"MoveToTrash"}})");
  // The preset at index 0 belongs to the single path. Its MoveToTrash is what makes this link ask;
  // the file really exists, so the path check passes first.
  const std::string compress = "quenlo://desktop/files/compress?file_paths=" + present + "&presets[0]=" + trash;
  // The third link holds two bad paths, one absent and one relative. The report names the absent
  // one, which shows that paths are checked one after another and not by kind of error.
  const std::string links[] = {
      "quenlo://Desktop/settings/open?page=general",
      "quenlo://desktop/settings/open?pages=secret",
      "quenlo://desktop/files/add?file_paths=/home/me/secret.mp4|rel.mp4",
      compress,  // refused: nothing happens, nothing is told
      compress,  // agreed: handed on, here to no queue
  };
  for (const auto& link : links) {
    auto url = read_url(link);
    ASSERT_TRUE(url) << link;
    // Each link runs to its end before the next is read, which keeps the reports and the answers
    // in link order.
    runtime::test::block_on(current.rt(), handle_deeplink(app, {std::move(*url)}));
  }
  // Five links give four reports, because the refused one adds none. Each url stops before its
  // question mark, while an error text may still name a path.
  EXPECT_EQ(app.reports(),
            (std::vector<std::string>{
                "deeplinks-ignored ignored-deeplink reason=unsupported-deeplink url=quenlo://Desktop/settings/open",
                "deeplinks-parse-error url=quenlo://desktop/settings/open error=missing-or-unsupported-settings-page",
                "deeplinks-parse-error url=quenlo://desktop/files/add error=Path does not exist: '/home/me/secret.mp4'",
                "deeplinks-handle-error url=quenlo://desktop/files/compress error=mf-handler-not-managed",
            }));
  ASSERT_EQ(dialogs->asked().size(), 2u);
  app.wind_down();
}

}  // namespace
}  // namespace quenlo::features::deeplinks
