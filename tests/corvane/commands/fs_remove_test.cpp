// The recursive remove stays inside the path it was given: on real
// directories, with a sentinel outside that must survive every case.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/commands/fs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::corvane::commands {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Success becomes the empty text, so a failed comparison with "" prints the whole rendered error.
std::string text_of(const Result<void>& r) { return r ? std::string() : r.error().render(); }

// The rendered form of a refusal: the context line, a blank line, then the cause indented by four
// spaces. The context is the same for recursive and plain removes.
std::string refusal(const std::string& path, const std::string& cause) {
  return "corvane-fs-remove-metadata path=" + path + "\n\nCaused by:\n    " + cause;
}

// Deliberately no gtest class: the suites below join it with Test or with TestWithParam, which
// already derives from Test, so deriving here as well would give them two Test bases.
class RemoveFixture {
 protected:
  // Declared before app, which is built on it, so that it is constructed first and destroyed last.
  runtime::Runtime rt{2};
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  fs::path root;

  RemoveFixture() {
    runtime::Runtime::set_current(&rt);
    std::string tmpl = (fs::temp_directory_path() / "corvane-fs-remove-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so tmpl then names the new directory. gtest's fatal
    // assertions cannot be used in a constructor, hence the abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    // <root>/out holds the sentinel; <root>/in is what the cases aim at.
    fs::create_directories(root / "out" / "keep");
    touch(root / "out" / "sentinel");
    touch(root / "out" / "keep" / "data");
    fs::create_directories(root / "in" / "a" / "b");
    touch(root / "in" / "a" / "file");
    touch(root / "in" / "a" / "b" / "file");
    // A relative target is resolved from the directory holding the link, so this leads from
    // <root>/in to <root>/out.
    fs::create_directory_symlink("../out", root / "in" / "link");
    fs::create_symlink(root / "out" / "sentinel", root / "in" / "a" / "file-link");
  }
  ~RemoveFixture() {
    std::error_code ec;
    // remove_all does not follow links, and the error_code form keeps a failed cleanup from
    // throwing out of the destructor.
    fs::remove_all(root, ec);
    runtime::Runtime::set_current(nullptr);
  }

  Result<void> remove(const std::string& path, bool recursive) {
    return runtime::test::block_on(rt, fs_remove(path, recursive, app));
  }

  void expect_outside_untouched() {
    EXPECT_TRUE(fs::is_regular_file(root / "out" / "sentinel"));
    EXPECT_TRUE(fs::is_regular_file(root / "out" / "keep" / "data"));
  }
};

struct RemoveCase {
  const char* name;
  std::string path;      // under <root>; "/" alone stays "/"
  bool refused;          // refused before anything is touched, recursive or not
  std::string cause;     // of the refusal
  std::vector<std::string> gone;   // under <root>, after a recursive remove
  std::vector<std::string> kept;   // under <root>, whatever happened

  friend void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }
};

// One instance per row of the table below; the fixture builds a new tree for each, so rows cannot
// affect one another.
class RecursiveRemove : public RemoveFixture, public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RecursiveRemove, StaysInsideThePath) {
  const RemoveCase& c = GetParam();
  // The strings are joined as text, so endings such as "/." and "/" reach the command exactly as
  // the case spells them.
  const std::string path = c.path.starts_with("/") ? c.path : (root / "").string() + c.path;
  for (bool recursive : {true, false}) {
    // A removal that succeeds runs once, recursively; a refusal is tried in both modes, since it
    // must not depend on the flag.
    if (!c.refused && !recursive) continue;
    SCOPED_TRACE(recursive ? "recursive" : "not recursive");
    const std::string text = text_of(remove(path, recursive));
    if (c.refused)
      EXPECT_EQ(text, refusal(path, c.cause));
    else
      EXPECT_EQ(text, "");
    // symlink_status looks at the link itself, so a link counts as kept whatever its target is.
    for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root / p))) << p;
    expect_outside_untouched();
  }
  for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root / p))) << p;
}

// The dot cases matter because of how the system resolves them: "in/link/." is <root>/out itself,
// and "in/link/.." is <root>, the parent of the link's target, not <root>/in. A link named
// directly, even with a trailing slash, must go while its target stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecursiveRemove,
    ::testing::Values(
        RemoveCase{"dot_after_a_link_to_outside", "in/link/.", true, "path-ends-in-dot-or-dot-dot", {},
                   {"in/link", "in/a/file"}},
        RemoveCase{"dot_after_a_link_with_a_slash", "in/link/./", true, "path-ends-in-dot-or-dot-dot", {},
                   {"in/link"}},
        RemoveCase{"dot_dot_of_a_subdirectory", "in/a/..", true, "path-ends-in-dot-or-dot-dot", {},
                   {"in/a/file", "in/a/b/file", "in/link"}},
        RemoveCase{"dot_dot_after_a_link", "in/link/..", true, "path-ends-in-dot-or-dot-dot", {},
                   {"in/a/file", "in/link"}},
        RemoveCase{"dot_of_the_directory", "in/.", true, "path-ends-in-dot-or-dot-dot", {}, {"in/a/file"}},
        RemoveCase{"root", "/", true, "path-is-root", {}, {"in/a/file"}},
        RemoveCase{"root_with_slashes", "//", true, "path-is-root", {}, {"in/a/file"}},
        RemoveCase{"link_to_outside_itself", "in/link", false, "", {"in/link"}, {"in/a/file"}},
        RemoveCase{"link_to_outside_with_a_slash", "in/link/", false, "", {"in/link"}, {"in/a/file"}},
        RemoveCase{"tree_holding_links_to_outside", "in", false, "", {"in"}, {}},
        RemoveCase{"subtree", "in/a", false, "", {"in/a"}, {"in/link"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Directories nested `depth` deep under `top` (made relative to open
// directories: the whole path is longer than the system takes at once), each
// with a file and a link to `outside`.
void make_deep_tree(const fs::path& top, int depth, const fs::path& outside) {
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  // From here the walk holds one descriptor and opens the child before closing the parent, so the
  // depth never adds to the number of open directories. At depth 3000 the "d/" parts alone make
  // 6000 characters.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::symlinkat(outside.c_str(), fd, "out"), 0);
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// The iterator's own descriptor is counted too. It is there in each call, so differences between
// two counts stay right.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DeepRemove : public RemoveFixture, public ::testing::Test {};

// Fails if the removal keeps a descriptor open per level, since 3000 levels cannot fit under 1024,
// or if it builds the full path of the deepest entries.
TEST_F(DeepRemove, ThreeThousandLevelsUnderADescriptorLimitOf1024) {
  make_deep_tree(root / "in" / "deep", 3000, root / "out");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The soft limit may not exceed the hard one, so a system with a lower hard limit keeps its own.
  lowered.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // What the first use of the runtime opens stays open.
  ASSERT_EQ(text_of(remove((root / "in" / "a" / "b").string(), true)), "");
  const int before = open_descriptors();
  const std::string text = text_of(remove((root / "in" / "deep").string(), true));
  const int after = open_descriptors();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked after the limit is restored, so a failure here cannot leave later tests with the
  // lowered one.
  EXPECT_EQ(text, "");
  EXPECT_FALSE(fs::exists(root / "in" / "deep"));
  EXPECT_EQ(after, before);
  expect_outside_untouched();
  EXPECT_TRUE(fs::exists(root / "in" / "a" / "file"));
}

// Exit codes of the jailed child.
constexpr int kNoNamespace = 77;

// The root itself, seen from inside a chroot in a private mount namespace
// (and a user namespace when not root): refused, and everything in the jail
// survives.
int remove_root_in_jail(const fs::path& jail) {
  if (::getuid() != 0) {
    // Both ids are read before unshare: in a new user namespace without mappings they would read
    // as the overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
    // An unprivileged process must deny setgroups before it may write gid_map. Each temporary
    // stream closes at its semicolon, so the writes reach the kernel in this order.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Inside id, outside id, count: for user 1000 the text is "0 1000 1", which makes that user
    // root in the namespace and so able to chroot.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return kNoNamespace;
  }
  // chroot leaves the working directory where it was, outside the jail, so chdir has to follow it.
  if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) return kNoNamespace;
  int failures = 0;
  {
    // Built only after unshare, because a new user namespace is refused to a process with more
    // than one thread.
    runtime::Runtime rt{1};
    runtime::Runtime::set_current(&rt);
    shell::headless::HeadlessApp app{rt, {.ipc = false}};
    const std::pair<const char*, const char*> cases[] = {
        {"/", "path-is-root"}, {"//", "path-is-root"}, {"/.", "path-ends-in-dot-or-dot-dot"},
        {"/..", "path-ends-in-dot-or-dot-dot"}, {"/inside/..", "path-ends-in-dot-or-dot-dot"}};
    for (const auto& [path, cause] : cases) {
      const std::string text = text_of(runtime::test::block_on(rt, fs_remove(path, true, app)));
      if (text != refusal(path, cause)) {
        std::fprintf(stderr, "%s: %s\n", path, text.c_str());
        ++failures;
      }
    }
    runtime::Runtime::set_current(nullptr);
  }
  return failures == 0 ? 0 : 1;
}

TEST(RemoveRoot, IsRefusedInsideAJail) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-fs-jail-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path jail = tmpl;
  fs::create_directories(jail / "inside" / "sub");
  touch(jail / "sentinel");
  touch(jail / "inside" / "sub" / "data");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The work runs in a child so the chroot and namespaces end with it. _exit skips the exit
  // handlers and buffered output copied from the parent.
  if (pid == 0) ::_exit(remove_root_in_jail(jail));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Looked up from outside the jail, after the child has ended and before the cleanup below
  // deletes the evidence.
  const bool survived = fs::exists(jail / "sentinel") && fs::exists(jail / "inside" / "sub" / "data");
  std::error_code ec;
  fs::remove_all(jail, ec);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace or chroot here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(survived);
}

}  // namespace
}  // namespace quenlo::corvane::commands
