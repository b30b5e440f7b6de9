// The page policy in the real engine: WebKitGTK on an X server of the test's
// own loads the fixture page through the page scheme and reports what the
// policy let through and what it refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/x_server.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::shell::context {
namespace {

using nlohmann::json;

constexpr int kReportTimeoutMs = 120000;

// The page program in a process group of its own, with what it starts; all
// of it is ended and reaped when this goes, whatever happened.
class PageProgram {
 public:
  PageProgram(const std::string& display, const std::filesystem::path& home) {
    // Orphans of the engine's helper processes come back to us to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string display_var = "DISPLAY=" + display, home_var = "HOME=" + home.string(),
                      cache_var = "XDG_CACHE_HOME=" + (home / "cache").string(),
                      data_var = "XDG_DATA_HOME=" + (home / "data").string(),
                      runtime_var = "XDG_RUNTIME_DIR=" + home.string();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      char* const env[] = {display_var.data(), home_var.data(), cache_var.data(), data_var.data(), runtime_var.data(),
                           const_cast<char*>("GDK_BACKEND=x11"), const_cast<char*>("NO_AT_BRIDGE=1"),
                           const_cast<char*>("WEBKIT_DISABLE_COMPOSITING_MODE=1"),
                           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execle(QUENLO_WEBKIT_POLICY_PAGE, QUENLO_WEBKIT_POLICY_PAGE, nullptr, env);
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (pid_ > 0) setpgid(pid_, pid_);
  }

  ~PageProgram() {
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
  }

  // The first line the program prints, or what it printed until it ended or
  // the bound passed.
  std::string report() {
    std::string text;
    while (text.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, kReportTimeoutMs) <= 0) break;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool violated(const json& violations, std::string_view directive, std::string_view blocked) {
  for (const auto& v : violations)
    if (v.value("directive", "").starts_with(directive) && v.value("blocked", "").starts_with(blocked)) return true;
  return false;
}

TEST(PagePolicyInWebKit, RefusesAndAdmitsWhatThePolicySays) {
  test::XServer x;
  ASSERT_TRUE(x.ready()) << x.error();
  test_support::TempDir home;
  PageProgram page(x.display(), home.path());
  const std::string line = page.report();
  json report = json::parse(line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << "report: " << line;
  ASSERT_FALSE(report.contains("error")) << line;
  const json& outcomes = report["outcomes"];
  const json& violations = report["violations"];

  EXPECT_EQ(outcomes["loopbackScript"], "refused") << line;
  EXPECT_TRUE(violated(violations, "script-src", "http://127.0.0.1:9")) << line;
  EXPECT_EQ(outcomes["ownScript"], "run") << line;

  EXPECT_EQ(outcomes["ownFont"], "refused") << line;
  EXPECT_TRUE(violated(violations, "font-src", "quenlo-app://localhost/assets/blank.ttf")) << line;
  EXPECT_EQ(outcomes["dataFont"], "loaded") << line;

  EXPECT_EQ(outcomes["dataImage"], "loaded") << line;
  EXPECT_EQ(outcomes["blobImage"], "loaded") << line;

  EXPECT_EQ(outcomes["styleAttribute"], "ignored") << line;
  EXPECT_TRUE(violated(violations, "style-src", "inline")) << line;
  // The style element carries the page's nonce and applies.
  EXPECT_EQ(outcomes["nonceStyle"], "rgb(1, 2, 3)") << line;

  for (const char* allowed : {"quenlo-app://localhost/assets/own.js", "quenlo-app://localhost/assets/probe.js", "data",
                              "blob"})
    EXPECT_FALSE(violated(violations, "", allowed)) << allowed << ": " << line;
}

}  // namespace
}  // namespace quenlo::shell::context
