// The shared data writer: whole-file replacement, only when the text changes.
#include "features/shareddata/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/runtime.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::shareddata {
namespace {

namespace fs = std::filesystem;

// The fixture builds a one-worker runtime, an app and a temporary directory, and runs the writer's
// coroutine to its end for each call. path depends on dir, and writer on app_ and path, so the
// order of the members matters.
class SharedDataWriter : public testing::Test {
 protected:
  // The body runs once the members are built, so the runtime becomes current after app_ and writer
  // exist. The destructor clears the pointer before rt_ is destroyed, so it never dangles.
  SharedDataWriter() : rt_(1) { runtime::Runtime::set_current(&rt_); }
  ~SharedDataWriter() override { runtime::Runtime::set_current(nullptr); }

  Result<void> write(Writer& w, std::string text) {
    // The test thread blocks in get() while the write runs on rt_, so the file can be checked as
    // soon as this returns.
    return boost::asio::co_spawn(rt_.io(), w.write(std::move(text)), boost::asio::use_future).get();
  }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before a comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  runtime::Runtime rt_;
  test_support::TestApp app_;
  sql_test::TempDir dir;
  // Nothing here makes "nested", so a first write has to create it.
  std::string path = (dir.path() / "nested" / "quenlo.json").string();
  Writer writer{app_, path};
};

TEST_F(SharedDataWriter, CreatesParentsAndReplacesWhole) {
  ASSERT_TRUE(write(writer, "{\n  \"a\": 1\n}"));
  EXPECT_EQ(read(), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(write(writer, "{}"));
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"quenlo.json"}) << "no temporary file is left";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SharedDataWriter, SameTextAsLastWrittenDoesNotRecreateADeletedFile) {
  ASSERT_TRUE(write(writer, "one"));
  // The same writer still remembers "one", so the second write succeeds without looking for the
  // file. "two" differs and brings it back.
  fs::remove(path);
  ASSERT_TRUE(write(writer, "one"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(write(writer, "two"));
  EXPECT_EQ(read(), "two");
}

TEST_F(SharedDataWriter, FileWithTheSameTextIsLeftAlone) {
  ASSERT_TRUE(write(writer, "same"));
  // An hour in the past makes a rewrite show even where file times are coarse.
  const auto aged = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, aged);
  // A new writer has no last text to compare with, so it must find the match in the file itself.
  Writer fresh{app_, path};
  ASSERT_TRUE(write(fresh, "same"));
  EXPECT_EQ(fs::last_write_time(path), aged);
}

TEST_F(SharedDataWriter, UnreadableDocumentFailsBeforeWriting) {
  // A directory at the document's own path makes the read fail, and its child would reveal a
  // replacement.
  fs::create_directories(fs::path(path) / "inside");
  auto r = write(writer, "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shared-data-file-read path=" + path);
  EXPECT_EQ(names(), std::vector<std::string>{"quenlo.json"});
  EXPECT_TRUE(fs::is_directory(fs::path(path) / "inside"));
}

TEST_F(SharedDataWriter, PathWithoutParentFails) {
  EXPECT_EQ(detail::replace_file("quenlo.json", "x").error().message(), "shared-data-file-parent-missing");
}

}  // namespace
}  // namespace quenlo::features::shareddata
