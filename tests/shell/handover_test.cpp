// A second launch's hand-over: the message's bounds, the lock probe, and a
// sender that gives up on a peer that does not answer.
#include "shell/headless/handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"
#include "shell/headless/ipc_dir.hpp"
#include "shell/headless/ipc_service.hpp"
#include "shell/run_events.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::shell::headless {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Handover, TheLineReadsBackAsSent) {
  // One plain file, one link and one that looks like an option: all must come back as they are, in
  // order, not interpreted on the way.
  const Handover sent{{"a.mp4", "quenlo://desktop/settings/open?page=general", "--fs-context-menu=x"}, "/home/me"};
  const std::string line = handover_line(sent);
  // The newline ends the message for a peer that reads line by line.
  ASSERT_TRUE(line.ends_with("\n"));
  const json parsed = json::parse(line);
  auto read = read_handover(parsed.at("handover"));
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(*read, sent);
}

// Each case breaks one rule and leaves the rest valid, so the message shows which check refused
// it. The two size cases go one past the limit: one argument of max_handover_arg_bytes + 1, and
// max_handover_args + 1 short ones.
TEST(Handover, AWrongOrOversizedMessageIsRefused) {
  const struct {
    const char* name;
    json value;
    const char* refusal;
  } cases[] = {
      {"not-object", json::array(), "handover-invalid expected an object"},
      {"no-argv", json{{"cwd", "/"}}, "handover-invalid `argv` must be an array"},
      {"no-cwd", json{{"argv", json::array()}}, "handover-invalid missing `cwd`"},
      {"relative-cwd", json{{"argv", json::array()}, {"cwd", "home"}}, "handover-invalid `cwd` is not absolute"},
      {"number-arg", json{{"argv", {1}}, {"cwd", "/"}}, "handover-invalid an argument is not a string"},
      {"nul-arg", json{{"argv", {std::string("a\0b", 3)}}, {"cwd", "/"}}, "handover-invalid an argument holds NUL"},
      {"long-arg", json{{"argv", {std::string(max_handover_arg_bytes + 1, 'a')}}, {"cwd", "/"}},
       "handover-invalid an argument longer than 65536 bytes"},
      {"many-args", json{{"argv", std::vector<std::string>(max_handover_args + 1, "a")}, {"cwd", "/"}},
       "handover-invalid more than 4096 arguments"},
  };
  for (const auto& c : cases) {
    auto read = read_handover(c.value);
    ASSERT_FALSE(read) << c.name;
    // The whole message is compared, and the expected texts spell the limits out as 65536 and 4096
    // while the inputs use the constants. A changed limit has to be followed in the table.
    EXPECT_EQ(read.error().message(), c.refusal) << c.name;
  }
}

TEST(Handover, TheLockCountsOnlyWhileAnotherHoldsIt) {
  test_support::TempDir tmp;
  EXPECT_FALSE(instance_lock_held(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / lock_file_name));  // the probe creates nothing
  // The file alone must not count: one left behind by an ended instance exists but is locked by
  // nobody.
  const int fd = ::open((tmp.path() / lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(instance_lock_held(tmp.path()));
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // flock() locks belong to the open file: another open sees it held.
  EXPECT_TRUE(instance_lock_held(tmp.path()));
  ::close(fd);
  // Closing the only descriptor of that open file released the lock, though the file is still
  // there. An instance that dies frees it in the same way.
  EXPECT_FALSE(instance_lock_held(tmp.path()));
}

// A listening socket that never accepts nor answers, as a stopped process.
int silent_listener(const fs::path& dir) {
  const fs::path path = dir / socket_file_name;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the path's terminating NUL.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  // The kernel completes a connection to a listening socket before anyone accepts it, so the
  // sender gets past connect() and has to give up later. On success the caller owns the
  // descriptor; -1 means that the set-up failed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0) return -1;
  return fd;
}

TEST(Handover, ASilentPeerMakesTheSenderGiveUp) {
  test_support::TempDir tmp;
  const int listener = silent_listener(tmp.path());
  ASSERT_GE(listener, 0);
  // Enough to fill the peer's buffer: the write must not hang either.
  Handover big{std::vector<std::string>(64, std::string(16u << 10, 'x')), "/"};
  // The message holds 64 arguments of 16384 bytes, 1 MiB in all. Both numbers are within the
  // hand-over's limits, so the peer's silence is what makes it fail, after 200 ms.
  auto sent = send_handover(tmp.path(), big, std::chrono::milliseconds(200));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().find("timed-out") != std::string::npos) << sent.error().render();
  ::close(listener);
}

TEST(Handover, NoSocketIsAFailureNotASuccess) {
  test_support::TempDir tmp;
  // The directory exists but holds no socket, so this fails at connecting, with an error of its
  // own and not the time-out above.
  auto sent = send_handover(tmp.path(), Handover{{}, "/"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "handover-connect-failed");
}

// The product's desktop: its socket takes a second launch and refuses any call.
TEST(Handover, ASocketServingOnlyTheHandOverRefusesCalls) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path() / "ipc";
  runtime::Runtime rt{1};
  test_support::TestApp app;
  // Guards `launches`: the handler adds to it on the runtime's thread while the test's thread
  // looks at it.
  std::mutex mutex;
  std::vector<std::vector<std::string>> launches;
  // Set before the service starts, so no launch can arrive without a handler. Events other than
  // SecondLaunch are ignored.
  app.set_run_event_handler([&](App&, RunEvent& event) {
    if (const auto* launch = std::get_if<SecondLaunch>(&event)) {
      std::lock_guard lock(mutex);
      launches.push_back(launch->argv);
    }
  });
  // The work runs on the runtime's thread, as it would on a main loop.
  IpcService::Post post = [&rt](std::function<void()> f) {
    // post() queues the work and never runs it inside this call; returning true tells the service
    // that it was taken.
    boost::asio::post(rt.io(), std::move(f));
    return true;
  };
  IpcService service(app, std::move(post), {}, IpcService::Serves::handover_only);
  auto served = service.start(rt.io(), dir);
  ASSERT_TRUE(served) << served.error().render();

  auto client = test_support::IpcClient::connect(*served);
  ASSERT_TRUE(client) << client.error().render();
  auto answer = client->call("get_app_version");
  // The call itself must succeed: the refusal is a proper answer with `ok` false, not a dropped
  // connection.
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error(), "ipc-request-not-served");

  auto sent = send_handover(dir, Handover{{"a.mp4"}, "/home/me"}, test_support::default_timeout);
  ASSERT_TRUE(sent) << sent.error().render();
  // The acknowledgement comes once the launch is queued.
  EXPECT_TRUE(test_support::eventually([&] {
    // Taken anew for each try, so that the handler can add the launch in between.
    std::lock_guard lock(mutex);
    return launches == std::vector<std::vector<std::string>>{{"a.mp4"}};
  }, test_support::default_timeout));
  // Stopped while the runtime, the app and the captured locals are all still alive.
  service.stop();
}

}  // namespace
}  // namespace quenlo::shell::headless
