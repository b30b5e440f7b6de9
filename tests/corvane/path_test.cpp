/*
 * Checks the path helpers against the real file system, comparing whole result texts instead of
 * only success or failure. The text helpers are run on literal strings, the blocking calls on
 * files made in a fresh temporary directory per test. Results pass through show or error_of, so a
 * wrong outcome prints as a readable mismatch. Tests that depend on the home or XDG directories
 * change the process environment through ScopedEnv, which must outlive the calls under test.
 */
#include "corvane/path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace quenlo::corvane::path {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A name that was unset before goes back to unset, not to an empty string, because the two can
  // mean different things to a reader of the variable.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records the old value. A test that sets XDG_DATA_HOME to
    // /xdg/data and later to an empty string still gets back what was there before either.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // nullopt removes the variable, while an empty string sets it to empty.
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  // Old value by name, with nullopt for a variable that did not exist.
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // then holds the directory's real name.
    std::string tmpl = (fs::temp_directory_path() / "quenlo-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& rel) const { return (dir / rel).string(); }
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    const std::string p = at(rel);
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the mode changes. Setting the mode afterwards gives exactly the bits asked for,
    // whatever the umask.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir;
};

// Gives the outermost message only, where show renders the failure in full. An unexpected success
// becomes a text that no expected message equals.
std::string error_of(const auto& r) { return r ? std::string("<success>") : r.error().message(); }

// A success as its value's text, a failure as "error: " and its failure text.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().render();
  std::ostringstream os;
  // boolalpha makes a bool print as true or false; numbers and strings are unaffected.
  os << std::boolalpha << *r;
  return os.str();
}

// A separator is added only where one is missing, an absolute part discards what came before it,
// and a part may itself contain separators.
TEST(JoinString, JoinsByThePlatformRules) {
  EXPECT_EQ(show(join_string({"databases_sqlite", "stores.db"})), "databases_sqlite/stores.db");
  EXPECT_EQ(show(join_string({"a/", "b"})), "a/b");
  EXPECT_EQ(show(join_string({"a", "/abs", "c"})), "/abs/c");
  const std::vector<std::string> parts = {"dependencies_executable", "ffmpeg", "bin/ffmpeg"};
  EXPECT_EQ(show(join_string(parts)), "dependencies_executable/ffmpeg/bin/ffmpeg");
}

TEST(JoinString, NonUtf8IsAnErrorListingTheComponents) {
  // The byte 0xff cannot occur in UTF-8, so the message shows it as U+FFFD, and the quote inside
  // the name is escaped to keep the list readable.
  const auto r = join_string({"dir", "bad\xff\"name"});
  EXPECT_EQ(error_of(r), "path-to-str-error: paths=[\"dir\", \"bad\uFFFD\\\"name\"]");
  ASSERT_EQ(r.error().depth(), 2u);
}

TEST(ResolveString, UsesTheXdgDirectories) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "/xdg/data");
  env.set("XDG_CACHE_HOME", std::nullopt);
  // A relative XDG directory is ignored, so the AppConfig row below falls back to .config under
  // HOME, just as the unset cache variable falls back to .cache.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  const struct {
    BaseDirectory base;
    const char* relative;
    const char* expected;
  } cases[] = {
      {BaseDirectory::AppLocalData, "databases_sqlite", "/xdg/data/com.quenlo/databases_sqlite"},
      {BaseDirectory::AppData, "quenlo.json", "/xdg/data/com.quenlo/quenlo.json"},
      {BaseDirectory::AppCache, "temporary-jsext", "/home/u/.cache/com.quenlo/temporary-jsext"},
      {BaseDirectory::AppConfig, "a/b", "/home/u/.config/com.quenlo/a/b"},
      {BaseDirectory::AppCache, "/abs/path", "/abs/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(resolve_string(c.relative, c.base)), c.expected) << c.relative;

  // An empty variable counts as unset: the result moves from /xdg/data to .local/share under HOME.
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(show(resolve_string("x", BaseDirectory::AppLocalData)), "/home/u/.local/share/com.quenlo/x");
}

TEST(ResolveString, NonUtf8BaseIsAnError) {
  ScopedEnv env;
  // The relative part is valid here and the base directory is not; the message still names only
  // the relative part.
  env.set("XDG_CACHE_HOME", "/tmp/\xff\xfe");
  EXPECT_EQ(error_of(resolve_string("previews", BaseDirectory::AppCache)), "path-to-str-error: path=previews");
}

TEST(FileStemString, Table) {
  // Only the last extension goes, so clip.final.mp4 gives clip.final. A leading dot starts an
  // extension, which leaves .profile with an empty stem, and a trailing slash does not hide the
  // name before it.
  const std::pair<const char*, const char*> cases[] = {
      {"/in/clip.final.mp4", "clip.final"}, {"/in/clip", "clip"},   {"/home/u/.profile", ""},
      {"/", ""},                            {"/in/..", ""},         {"dir/clip.mov/", "clip"},
      {"name.", "name"},                    {"a\xff.b", "a\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(file_stem_string(in), out) << in;
}

using Blocking = TempDir;

TEST_F(Blocking, Exists) {
  write("file", "x");
  // Links are followed: one to a missing target counts as absent, while one that points to itself
  // can't be resolved and is an error.
  fs::create_symlink(at("missing"), at("dangling"));
  fs::create_symlink(at("loop"), at("loop"));
  EXPECT_EQ(show(blocking::exists(at("file"))), "true");
  EXPECT_EQ(show(blocking::exists(dir.string())), "true");
  EXPECT_EQ(show(blocking::exists(at("missing"))), "false");
  EXPECT_EQ(show(blocking::exists(at("dangling"))), "false");
  // Anything but "not found" means existence is unknown.
  EXPECT_EQ(error_of(blocking::exists(at("loop"))), "fs-exists-error path=" + at("loop"));
  // The parent is a regular file, so the lookup fails with "not a directory", which differs from
  // "not found".
  EXPECT_EQ(error_of(blocking::exists(at("file/child"))), "fs-exists-error path=" + at("file/child"));
  if (::geteuid() != 0) {  // root searches any directory
    // Without search permission on the directory the file inside can't be looked up. The mode is
    // put back afterwards so that TearDown can delete the tree.
    fs::create_directory(at("locked"));
    write("locked/inner", "x");
    ::chmod(at("locked").c_str(), 0);
    EXPECT_EQ(error_of(blocking::exists(at("locked/inner"))), "fs-exists-error path=" + at("locked/inner"));
    ::chmod(at("locked").c_str(), 0755);
  }
}

TEST_F(Blocking, FileSizeAndExecutableTest) {
  EXPECT_EQ(show(blocking::file_size(write("empty", ""))), "0");
  EXPECT_EQ(show(blocking::file_size(write("five", "12345"))), "5");
  // One execute bit of any class is enough: 0654 has only the group's and 0645 only the others'.
  // The owner can write in every mode listed, so the same file can be rewritten on each pass.
  const std::pair<mode_t, bool> modes[] = {{0644, false}, {0744, true}, {0654, true}, {0645, true}, {0600, false}};
  for (const auto& [mode, expected] : modes)
    EXPECT_EQ(show(blocking::is_executable_file(write("m", "", mode))), expected ? "true" : "false") << std::oct << mode;
  write("tool", "#!/bin/sh\n", 0755);
  // The link is followed to the file it names, whose mode decides.
  fs::create_symlink(at("tool"), at("tool-link"));
  EXPECT_EQ(show(blocking::is_executable_file(at("tool-link"))), "true");

  // A directory and a device both exist and can be queried, yet neither is a regular file, so they
  // get their own message instead of the metadata one.
  for (const auto& p : {dir.string(), std::string("/dev/null")}) {
    EXPECT_EQ(error_of(blocking::file_size(p)), "path-is-not-a-file path=" + p);
    EXPECT_EQ(error_of(blocking::is_executable_file(p)), "path-is-not-a-file path=" + p);
  }
  const auto missing = blocking::file_size(at("missing"));
  EXPECT_EQ(error_of(missing), "fs-metadata-error path=" + at("missing"));
  EXPECT_EQ(missing.error().depth(), 2u);  // the system error stays as the cause
  EXPECT_EQ(error_of(blocking::is_executable_file(at("missing"))), "fs-metadata-error path=" + at("missing"));
}

TEST_F(Blocking, CreateAndRemoveDirectories) {
  const std::string nested = at("a/b/c");
  EXPECT_TRUE(blocking::create_dir_all(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(blocking::create_dir_all(nested));  // existing: success
  write("plain", "x");
  // A plain file stands where a parent directory is needed. This message carries no path, unlike
  // those of the other calls.
  EXPECT_EQ(error_of(blocking::create_dir_all(at("plain/sub"))), "fs-create-dir-error");

  // A link to a directory goes, the directory it points to stays.
  fs::create_symlink(at("a"), at("link"));
  EXPECT_TRUE(blocking::remove_dir_all(at("link")));
  EXPECT_TRUE(fs::is_directory(nested));
  write("a/b/file", "x");
  EXPECT_TRUE(blocking::remove_dir_all(at("a")));
  EXPECT_FALSE(fs::exists(at("a")));
  // Removing a directory that is already gone is a failure, so a caller that does not mind must
  // handle it. A plain file is refused and left in place.
  EXPECT_EQ(error_of(blocking::remove_dir_all(at("a"))), "fs-remove-dir-error path=" + at("a"));
  EXPECT_EQ(error_of(blocking::remove_dir_all(at("plain"))), "fs-remove-dir-error path=" + at("plain"));
  EXPECT_TRUE(fs::exists(at("plain")));
}

TEST_F(Blocking, RemoveFile) {
  const std::string f = write("f", "x");
  EXPECT_TRUE(blocking::remove_file(f));
  EXPECT_FALSE(fs::exists(f));
  // A second removal fails because the file is gone, and a directory is refused.
  EXPECT_EQ(error_of(blocking::remove_file(f)), "fs-remove-file-error path=" + f);
  EXPECT_EQ(error_of(blocking::remove_file(dir.string())), "fs-remove-file-error path=" + dir.string());
}

TEST_F(Blocking, RenameReplacesTheDestination) {
  const std::string from = write("from", "new"), to = write("to", "old");
  EXPECT_TRUE(blocking::rename(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(show(blocking::read_text(to)), "new");
  // The source moved away with the first rename, so repeating it fails, and the message names both
  // ends.
  EXPECT_EQ(error_of(blocking::rename(from, to)), "fs-rename-error from=" + from + " to=" + to);
}

TEST_F(Blocking, ReadText) {
  // The bytes c3 a9 are one valid UTF-8 character and come back unchanged. The lone ff in the
  // later case makes the whole read fail; nothing is replaced or cut.
  EXPECT_EQ(show(blocking::read_text(write("t", "caf\xc3\xa9\n"))), "caf\xc3\xa9\n");
  EXPECT_EQ(show(blocking::read_text(write("e", ""))), "");
  EXPECT_EQ(error_of(blocking::read_text(write("bin", "a\xff"))), "fs-read-text-error path=" + at("bin"));
  EXPECT_EQ(error_of(blocking::read_text(at("missing"))), "fs-read-text-error path=" + at("missing"));
  EXPECT_EQ(error_of(blocking::read_text(dir.string())), "fs-read-text-error path=" + dir.string());
}

using Trash = TempDir;

// One test: GLib reads the home and data directories once per process.
TEST_F(Trash, MovesToTheUsersTrash) {
  // The variables must be set before the first call into GLib, which then keeps the directories it
  // read. The local VFS setting keeps the move inside this process, away from any desktop service.
  ScopedEnv env;
  env.set("HOME", dir.string());
  env.set("XDG_DATA_HOME", at("data"));
  env.set("GIO_USE_VFS", "local");
  const std::string f = write("clip.mp4", "x");
  const auto r = move_to_trash(f);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(fs::exists(f));
  // The file and its record land in separate directories under the private data directory, so the
  // user's own trash is not touched.
  EXPECT_TRUE(fs::exists(at("data/Trash/files/clip.mp4")));
  EXPECT_TRUE(fs::exists(at("data/Trash/info/clip.mp4.trashinfo")));

  EXPECT_EQ(error_of(move_to_trash(f)), "trash-delete-error path=" + f);
}

}  // namespace
}  // namespace quenlo::corvane::path
