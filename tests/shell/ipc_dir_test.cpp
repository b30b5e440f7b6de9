/*
 * Checks how the IPC directory is chosen and how it is vetted before use. The first test arranges
 * something at a path, calls prepare_private_dir on it, and compares either the resulting mode or
 * the whole error chain. The second sets three environment variables and compares the path that
 * ipc_directory_from_env returns, with Env restoring the caller's values after each case.
 */
#include "shell/headless/ipc_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "support/ipc_client.hpp"

namespace quenlo::shell::headless {
namespace {

namespace fs = std::filesystem;

TEST(IpcDir, OnlyAPrivateDirectoryOfOursIsUsed) {
  test_support::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::optional<std::string> refusal;  // the innermost message, when refused
  };
  // The umask can clear bits passed to mkdir, so cases that need an exact mode set it with chmod.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt},
      {"private", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, std::nullopt},
      {"group-readable", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0750); },
       "mode 0750 lets others in"},
      {"world-writable", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 01777); },
       "mode 1777 lets others in"},
      {"owner-cannot-enter", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0600); },
       "mode 0600 is not 0700"},
      {"symlink",
       [&](const fs::path& p) {
         ::mkdir((tmp.path() / "target").c_str(), 0700);
         // The target is itself a 0700 directory, so a refusal here can only come from the link.
         fs::create_directory_symlink(tmp.path() / "target", p);
       },
       "not a directory"},
      {"file", [](const fs::path& p) { std::ofstream(p.string()) << "x"; }, "not a directory"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    c.arrange(dir);
    auto r = prepare_private_dir(dir);
    if (!c.refusal) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().render();
      struct stat st {};
      // lstat does not follow links, so this inspects the entry itself; the 07777 mask also
      // catches stray setuid, setgid or sticky bits.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"ipc-dir-unsafe path=" + dir.string(), *c.refusal}))
        << c.name;
  }
  // The parent "no" does not exist, and preparation must fail, not create it.
  auto nested = prepare_private_dir(tmp.path() / "no" / "parent");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message().starts_with("ipc-dir-create-failed")) << nested.error().render();
}

// Sets environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first set of a name saves its value, so repeated calls still restore the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // nullopt removes the variable, while an empty string leaves it set but empty.
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(IpcDir, ChosenFromTheEnvironment) {
  const std::string own = "com.quenlo-" + std::to_string(::geteuid());
  struct Case {
    std::optional<std::string> override_dir, xdg, tmpdir;
    std::string expected;
  };
  // Relative or empty values are passed over: with XDG_RUNTIME_DIR as "run" and no TMPDIR, the
  // result falls through to /tmp. Only the temporary directories get the uid suffix, e.g.
  // /t/com.quenlo-1000 for uid 1000.
  const Case cases[] = {
      {"/o/ipc", "/run/user/1", "/t", "/o/ipc"},
      {std::nullopt, "/run/user/1", "/t", "/run/user/1/com.quenlo"},
      {"relative", "/run/user/1", "/t", "/run/user/1/com.quenlo"},
      {std::nullopt, std::nullopt, "/t", "/t/" + own},
      {std::nullopt, "", "/t", "/t/" + own},
      {std::nullopt, "run", std::nullopt, "/tmp/" + own},
  };
  for (const auto& c : cases) {
    // Scoped to the iteration, so each case starts from the restored environment.
    Env env;
    env.set("QUENLO_IPC_DIR", c.override_dir);
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(ipc_directory_from_env(), c.expected);
  }
}

}  // namespace
}  // namespace quenlo::shell::headless
