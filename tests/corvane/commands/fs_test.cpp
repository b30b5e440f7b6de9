// The web UI's file-system commands on real directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "corvane/commands/fs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::corvane::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FsCommandsTest : public ::testing::Test {
 protected:
  // app is built on rt, so this order of declaration keeps rt alive until app is gone.
  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  fs::path root;

  void SetUp() override {
    runtime::Runtime::set_current(&rt);
    std::string tmpl = (fs::temp_directory_path() / "corvane-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
    runtime::Runtime::set_current(nullptr);
  }

  template <class T>
  T block_on(runtime::Task<T> task) {
    // Runs the command to its end on the fixture's runtime, so the tests read as plain synchronous
    // code.
    return runtime::test::block_on(rt, std::move(task));
  }
  Result<void> mkdir(const fs::path& p, bool recursive) { return block_on(fs_mkdir(p.string(), recursive, app)); }
  Result<void> remove(const fs::path& p, bool recursive) { return block_on(fs_remove(p.string(), recursive, app)); }
  Result<std::vector<CorvaneFsDirEntry>> read_dir(const fs::path& p) { return block_on(fs_read_dir(p.string(), app)); }

  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

std::string text_of(const Result<void>& r) { return r ? std::string() : r.error().render(); }

// Covers the mode of a new directory, an existing one, a missing parent, and a file in the way.
TEST_F(FsCommandsTest, MkdirCreatesOneDirectoryOrAWholePath) {
  const fs::path one = root / "one";
  ASSERT_TRUE(mkdir(one, false));
  // The mask can only be read by setting it, so it is set to 0 for a moment and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  // 07777 also takes in the setuid, setgid and sticky bits, which must be clear. With a mask of
  // 022 the expected mode is 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);

  // Existing: only the recursive form accepts it.
  EXPECT_EQ(text_of(mkdir(one, false)),
            "corvane-fs-mkdir path=" + one.string() + "\n\nCaused by:\n    File exists (os error 17)");
  EXPECT_TRUE(mkdir(one, true));

  const fs::path deep = root / "a" / "b" / "c";
  // The plain form creates the last component alone, so the missing "a" makes it fail; the
  // recursive call below creates all three.
  EXPECT_EQ(text_of(mkdir(deep, false)),
            "corvane-fs-mkdir path=" + deep.string() + "\n\nCaused by:\n    No such file or directory (os error 2)");
  ASSERT_TRUE(mkdir(deep, true));
  EXPECT_TRUE(fs::is_directory(deep));

  touch(root / "file");
  // The recursive form has its own context name. The comparison stops where the cause begins, so
  // its wording is left open.
  EXPECT_TRUE(text_of(mkdir(root / "file", true)).starts_with("corvane-fs-mkdir-recursive path=" + (root / "file").string() + "\n\nCaused by:\n    "));
}

TEST_F(FsCommandsTest, RemoveTakesFilesDirectoriesAndLinksThemselves) {
  // Missing: nothing to do, whatever `recursive` says.
  EXPECT_TRUE(remove(root / "missing", false));
  EXPECT_TRUE(remove(root / "missing", true));

  touch(root / "f");
  // The recursive flag is no demand for a directory: a plain file goes as well.
  ASSERT_TRUE(remove(root / "f", true));
  EXPECT_FALSE(fs::exists(root / "f"));

  fs::create_directories(root / "full" / "sub");
  touch(root / "full" / "sub" / "x");
  EXPECT_EQ(text_of(remove(root / "full", false)),
            "corvane-fs-remove-dir path=" + (root / "full").string() + "\n\nCaused by:\n    Directory not empty (os error 39)");
  // The refused removal must leave the contents whole, not half deleted.
  EXPECT_TRUE(fs::exists(root / "full" / "sub" / "x"));
  ASSERT_TRUE(remove(root / "full", true));
  EXPECT_FALSE(fs::exists(root / "full"));

  fs::create_directory(root / "empty");
  ASSERT_TRUE(remove(root / "empty", false));
  EXPECT_FALSE(fs::exists(root / "empty"));
}

TEST_F(FsCommandsTest, LinksAreUnlinkedAndTheirTargetsLeftAlone) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "keep");
  touch(outside / "keep" / "data");

  // A link to a directory, with and without a trailing slash.
  for (std::string suffix : {"", "/"}) {
    // The second round can create this link again only because the first one removed it.
    fs::create_directory_symlink(outside, root / "link");
    ASSERT_TRUE(remove((root / "link").string() + suffix, true)) << suffix;
    // exists() would follow the link; symlink_status tells whether the link itself is still there.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep" / "data"));
  }

  // A tree holding a link to a directory outside it.
  fs::create_directories(root / "tree" / "inner");
  // Removing the tree has to unlink this entry and not descend through it, or the data in
  // `outside` would go too.
  fs::create_directory_symlink(outside, root / "tree" / "inner" / "out");
  touch(root / "tree" / "inner" / "f");
  ASSERT_TRUE(remove(root / "tree", true));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep" / "data"));

  // A dangling link.
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_TRUE(remove(root / "dangling", false));
  // exists() is false for a dangling link even while it is present, so the link's own status is
  // checked.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "dangling")));
}

// Each kind of entry sets at most one flag: a link to a directory is a symlink and not a
// directory, and a fifo sets none of the three.
TEST_F(FsCommandsTest, ReadDirListsEachEntryWithOneOwnFlag) {
  touch(root / "file");
  fs::create_directory(root / "dir");
  fs::create_directory_symlink(root / "dir", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // The byte 0xFF cannot occur in UTF-8. The listing is expected to show U+FFFD, the bytes EF BF
  // BD, in its place and still list the file.
  touch(root / "bad\xFFname");

  auto listed = read_dir(root);
  ASSERT_TRUE(listed) << listed.error().render();
  auto entries = *listed;
  // Directory order is unspecified, so the entries are sorted by name to match the list below.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  const std::vector<CorvaneFsDirEntry> expected{
      {"bad\xEF\xBF\xBDname", true, false, false},
      {"dir", false, true, false},
      {"fifo", false, false, false},
      {"file", true, false, false},
      {"link", false, false, true},
  };
  EXPECT_EQ(entries, expected);

  auto json_form = codec::to_json_value(expected[1]);
  ASSERT_TRUE(json_form);
  // The JSON keys are in camel case, which is the form the web UI receives.
  EXPECT_EQ(*json_form, (json{{"name", "dir"}, {"isFile", false}, {"isDirectory", true}, {"isSymlink", false}}));

  auto empty = read_dir(root / "dir");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsCommandsTest, ReadDirFailsOnWhatIsNoDirectory) {
  touch(root / "file");
  auto on_file = read_dir(root / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().render(),
            "corvane-fs-read-dir path=" + (root / "file").string() + "\n\nCaused by:\n    Not a directory (os error 20)");
  auto missing = read_dir(root / "missing");
  ASSERT_FALSE(missing);
  // message() is the outer context alone, without the cause that render() adds.
  EXPECT_EQ(missing.error().message(), "corvane-fs-read-dir path=" + (root / "missing").string());
}

TEST_F(FsCommandsTest, PathsMustBeAbsolute) {
  struct Case {
    std::string path;
    std::string cause;
  };
  // The length 8 is given because a plain C string would end at the NUL: six characters of
  // "/tmp/a", the NUL, and "b".
  const Case cases[] = {
      {"relative/dir", "path-is-not-absolute"},
      {"", "path-is-not-absolute"},
      {"~/x", "path-is-not-absolute"},
      {std::string("/tmp/a\0b", 8), "path-contains-nul-byte"},
  };
  // Each command must refuse the path under its own context name; for mkdir that name also depends
  // on the recursive flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text_of(block_on(fs_mkdir(c.path, true, app))),
              "corvane-fs-mkdir-recursive path=" + c.path + "\n\nCaused by:\n    " + c.cause);
    EXPECT_EQ(text_of(block_on(fs_mkdir(c.path, false, app))),
              "corvane-fs-mkdir path=" + c.path + "\n\nCaused by:\n    " + c.cause);
    EXPECT_EQ(text_of(block_on(fs_remove(c.path, true, app))),
              "corvane-fs-remove-metadata path=" + c.path + "\n\nCaused by:\n    " + c.cause);
    auto listed = block_on(fs_read_dir(c.path, app));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().render(), "corvane-fs-read-dir path=" + c.path + "\n\nCaused by:\n    " + c.cause);
  }
  // A relative path taken as it stands would have been created under the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

}  // namespace
}  // namespace quenlo::corvane::commands
