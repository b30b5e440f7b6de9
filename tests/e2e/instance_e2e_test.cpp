// One live instance per socket directory, decided by a lock, not by what the
// socket seems to do; a later launch hands its arguments to it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::IpcClient;

struct Instances : PrivateHome {
  fs::path ipc = tmp.path() / "ipc";

  Result<ChildProcess> start(const std::string& name) const {
    test_support::ProcessOptions options = PrivateHome::options();
    options.stderr_file = tmp.path() / (name + ".stderr");
    return ChildProcess::start(options);
  }
  std::string refusal() const { return "ipc-socket-in-use path=" + socket.string() + " (another instance is running)"; }
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(InstanceE2e, ASecondInstanceHandsOverAndTheFirstKeepsServing) {
  Instances at;
  auto first = at.start("first");
  ASSERT_TRUE(first) << first.error().render();
  auto client = IpcClient::connect(at.socket, test_support::default_timeout, &*first);
  ASSERT_TRUE(client) << client.error().render();

  auto second = at.start("second");
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(second->wait(), 0) << second->stderr_text();
  // It ended before building an app of its own: no socket was announced.
  EXPECT_EQ(second->stderr_text().find("ipc-socket-ready"), std::string::npos) << second->stderr_text();

  auto answer = client->call("feature_nope");
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->error(), "Command feature_nope not found");
  // A client that comes later still reaches the first.
  auto later = IpcClient::connect(at.socket, test_support::default_timeout, &*first);
  ASSERT_TRUE(later) << later.error().render();
  ASSERT_TRUE(later->call("feature_nope"));
  ASSERT_TRUE(first->signal(SIGINT));
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

TEST(InstanceE2e, AStoppedFirstInstanceMakesTheSecondGiveUpWithOneLine) {
  Instances at;
  auto first = at.start("first");
  ASSERT_TRUE(first) << first.error().render();
  auto client = IpcClient::connect(at.socket, test_support::default_timeout, &*first);
  ASSERT_TRUE(client) << client.error().render();
  ASSERT_TRUE(first->signal(SIGSTOP));

  auto second = at.start("second");
  ASSERT_TRUE(second) << second.error().render();
  // It gives up on its own after its hand-over's time limit; the wait only
  // guards against a hang, as a loaded machine may take seconds to start it.
  EXPECT_EQ(second->wait(), 101) << second->stderr_text();
  const std::string text = second->stderr_text();
  EXPECT_TRUE(text.starts_with(at.refusal())) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  ASSERT_TRUE(first->signal(SIGCONT));
  ASSERT_TRUE(client->call("feature_nope"));
  ASSERT_TRUE(first->signal(SIGINT));
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

TEST(InstanceE2e, AHeldLockMakesItRefuseWhileTheSocketIsNotListeningYet) {
  Instances at;
  // Another instance between bind() and listen(): its lock is taken, its
  // socket refuses connections.
  ASSERT_EQ(::mkdir(at.ipc.c_str(), 0700), 0);
  const int lock = ::open((at.ipc / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, at.socket.c_str(), at.socket.native().size() + 1);
  ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const ino_t theirs = inode_of(at.socket);

  auto process = at.start("late");
  ASSERT_TRUE(process) << process.error().render();
  EXPECT_EQ(process->wait(), 101);
  EXPECT_NE(process->stderr_text().find(at.refusal()), std::string::npos) << process->stderr_text();
  EXPECT_EQ(inode_of(at.socket), theirs);
  ::close(bound);
  ::close(lock);
}

}  // namespace
}  // namespace quenlo::e2e
