// The real binary, started headless and driven through its socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::IpcClient;

// A private home in which the program finds its socket's place by itself,
// under a TMPDIR of ours.
struct Quenlo : PrivateHome {
  // For user id 1000 this is com.quenlo-1000 under the temporary directory. `tmp` belongs to the
  // base and is built first, so it can be used here. Only the path is set: a test that needs the
  // directory before the start makes it itself.
  fs::path socket_dir = tmp.path() / ("com.quenlo-" + std::to_string(::geteuid()));

  Result<ChildProcess> start(std::vector<std::string> args = {"--headless"}, Env env = {}) const {
    // try_emplace leaves an existing key alone, so a test's own entries win over these defaults.
    env.try_emplace("QUENLO_IPC_DIR", std::nullopt);
    env.try_emplace("TMPDIR", tmp.path().string());
    // The base's name is needed here: a bare `options` would mean the variable being declared.
    test_support::ProcessOptions options = PrivateHome::options(env);
    options.args = std::move(args);
    return ChildProcess::start(options);
  }
};

// lstat looks at the entry itself, so a symbolic link is not taken for what it points to. A
// failure gives 0, which is neither a directory nor a socket and fits none of the expected
// permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(HeadlessE2e, ServesTheSocketAndEndsCleanlyOnSignals) {
  // Each signal gets a new home and a new process, so nothing left by the first run can help the
  // second.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Quenlo q;
    auto process = q.start();
    ASSERT_TRUE(process) << process.error().render();
    const fs::path socket = q.socket_dir / "ipc.sock";
    auto client = IpcClient::connect(socket, test_support::default_timeout, &*process);
    ASSERT_TRUE(client) << client.error().render();

    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
    // the check too.
    EXPECT_EQ(mode_of(q.socket_dir) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(mode_of(q.socket_dir)));
    EXPECT_EQ(mode_of(socket) & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(mode_of(socket)));

    auto unknown = client->send_raw(R"({"id":1,"window":"main","cmd":"feature_nope","args":{}})");
    ASSERT_TRUE(unknown) << unknown.error().render();
    // The whole object is compared, so an additional field would fail as well.
    EXPECT_EQ(*unknown, (json{{"id", 1}, {"err", "Command feature_nope not found"}}));

    // The line breaks off in the middle of the JSON. Its id 2 is not recovered, and the error
    // comes back with a null id.
    auto malformed = client->send_raw(R"({"id":2,"window":"main","cmd":)");
    ASSERT_TRUE(malformed) << malformed.error().render();
    EXPECT_EQ((*malformed)["id"], nullptr);
    EXPECT_TRUE((*malformed)["err"].get<std::string>().starts_with("invalid request: not JSON")) << *malformed;

    // Still connected after the bad line.
    auto again = client->call("feature_mf_handle_filez", {{"paths", json::array()}}, "popover");
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(again->error(), "Command feature_mf_handle_filez not found");

    ASSERT_TRUE(process->signal(sig));
    auto status = process->wait();
    ASSERT_TRUE(status) << "still running";
    // Status 0 shows that the program handled the signal and ended by itself. The socket is looked
    // for only after the exit, when the cleanup must be done.
    EXPECT_EQ(*status, 0) << process->stderr_text();
    EXPECT_TRUE(client->closed_by_peer());
    EXPECT_FALSE(fs::exists(socket));
  }
}

// TMPDIR is set here too, so finding the socket under the runtime directory shows that
// XDG_RUNTIME_DIR comes first. The directory name carries no user id there.
TEST(HeadlessE2e, UsesXdgRuntimeDirWhenSet) {
  Quenlo q;
  const fs::path runtime_dir = q.tmp.path() / "run";
  ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0700), 0);
  auto process = q.start({"--headless"}, {{"XDG_RUNTIME_DIR", runtime_dir.string()}});
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(runtime_dir / "com.quenlo" / "ipc.sock", test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  EXPECT_EQ(mode_of(runtime_dir / "com.quenlo") & 07777, 0700u);
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0) << process->stderr_text();
}

TEST(HeadlessE2e, RemovesAStaleSocketAtStart) {
  Quenlo q;
  // The mode matters: with more open permissions the program would refuse the directory and never
  // get to the stale socket.
  ASSERT_EQ(::mkdir(q.socket_dir.c_str(), 0700), 0);
  const fs::path socket = q.socket_dir / "ipc.sock";
  {
    // bind creates the socket file and closing the descriptor does not remove it. What remains is
    // a file with no listener, as after a crash.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating null. The path has to fit into sun_path, which is a
    // short fixed array.
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto process = q.start();
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  // Any answer will do: it proves that a live listener has taken over the same path.
  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->error(), "Command feature_nope not found");
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0) << process->stderr_text();
}

TEST(HeadlessE2e, RefusesADirectoryOthersCanEnter) {
  Quenlo q;
  ASSERT_EQ(::mkdir(q.socket_dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, whereas chmod sets exactly 0755, the mode that the message
  // below must name.
  ASSERT_EQ(::chmod(q.socket_dir.c_str(), 0755), 0);
  auto process = q.start();
  ASSERT_TRUE(process) << process.error().render();
  // No signal is sent: the program has to give up by itself, with 101 and without leaving a
  // socket.
  EXPECT_EQ(process->wait(), 101);
  const std::string err = process->stderr_text();
  EXPECT_NE(err.find("ipc-dir-unsafe path=" + q.socket_dir.string()), std::string::npos) << err;
  EXPECT_NE(err.find("mode 0755 lets others in"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(q.socket_dir / "ipc.sock"));
}

TEST(HeadlessE2e, WithoutHeadlessExplainsAndExitsWith2) {
  // Without a display; a start at login changes nothing.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--autostart"}}) {
    // The trace shows 0 for no arguments and 1 for --autostart, which tells the two runs apart.
    SCOPED_TRACE(args.size());
    Quenlo q;
    // These arguments replace the default --headless instead of being added to it.
    auto process = q.start(args);
    ASSERT_TRUE(process) << process.error().render();
    EXPECT_EQ(process->wait(), 2);
    const std::string err = process->stderr_text();
    EXPECT_NE(err.find("--headless"), std::string::npos) << err;
    // One newline means that the explanation is a single line with nothing else around it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(q.socket_dir / "ipc.sock"));
  }
}

}  // namespace
}  // namespace quenlo::e2e
