// The headless shell's socket, driven in-process by the test client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fstream>
#include <thread>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/ipc_server.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::shell::headless {
namespace {

using nlohmann::json;
using test_support::IpcClient;

class HeadlessIpcTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "ipc";
  runtime::Runtime rt{2};
  HeadlessApp app{rt, {.ipc = true, .ipc_dir = dir}};

  void SetUp() override {
    app.set_invoke_handler([this](Invoke call) {
      if (call.cmd == "echo") {
        json out{{"window", call.window}, {"main_thread", runtime::is_main_thread()}};
        if (call.body.is_json())
          out["args"] = call.body.json();
        else
          out["bytes"] = call.body.bytes();
        call.reply.ok(JsonText::of(out));
        return true;
      }
      if (call.cmd == "emit") {
        const json& args = call.body.json();
        if (args.contains("to"))
          app.emit_to(args["to"].get<std::string>(), args["event"].get<std::string>(), JsonText::of(args["payload"]));
        else
          app.emit(args["event"].get<std::string>(), JsonText::of(args["payload"]));
        call.reply.ok(JsonText());
        return true;
      }
      if (call.cmd == "fail") {
        // Answered later, from a runtime thread, as command tasks do.
        boost::asio::post(rt.io(), [reply = call.reply] { reply.err("kv-store-get key\n\nCaused by:\n    gone"); });
        return true;
      }
      return false;
    });
  }

  // Runs the shell's loop on this thread and the clients on another; the
  // loop ends when `clients` returns.
  void with_clients(std::function<void()> clients) {
    std::thread thread;
    app.set_setup([&](App&) -> Result<void> {
      thread = std::thread([&] {
        clients();
        app.exit(0);
      });
      return {};
    });
    auto code = app.run();
    if (thread.joinable()) thread.join();
    ASSERT_TRUE(code) << code.error().render();
    EXPECT_EQ(*code, 0);
  }

  IpcClient connect() {
    auto client = IpcClient::connect(dir / "ipc.sock");
    if (!client) {
      ADD_FAILURE() << client.error().render();
      std::abort();
    }
    return std::move(*client);
  }
};

TEST_F(HeadlessIpcTest, CallsReachTheHandlerOnTheMainThreadAndAreAnswered) {
  with_clients([&] {
    auto c = connect();
    auto echo = c.call("echo", {{"paths", {"/a b"}}, {"alt", true}}, "popover");
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->ok);
    EXPECT_EQ(echo->value, (json{{"window", "popover"}, {"main_thread", true}, {"args", {{"paths", {"/a b"}}, {"alt", true}}}}));

    const std::vector<std::uint8_t> bytes{0, 1, 2, 0xff};
    auto raw = c.call_bytes("echo", bytes);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->value["bytes"], json(bytes));

    auto none = c.send_raw(R"({"id":"x","window":"main","cmd":"echo"})");
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["ok"]["args"], json::object());
    EXPECT_EQ((*none)["id"], "x");

    auto unknown = c.send_raw(R"({"id":7,"window":"main","cmd":"feature_nope"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (json{{"id", 7}, {"err", "Command feature_nope not found"}}));

    auto failed = c.call("fail");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->error(), "kv-store-get key\n\nCaused by:\n    gone");
  });
}

TEST_F(HeadlessIpcTest, BadLinesAreAnsweredAndTheConnectionLivesOn) {
  struct Case {
    std::string line;
    json id;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"{\"id\":1,", nullptr, "invalid request: not JSON: "},
      {"nope", nullptr, "invalid request: not JSON: "},
      {"[1,2]", nullptr, "invalid request: expected a JSON object"},
      {R"({"window":"main","cmd":"echo"})", nullptr, "invalid request: missing `id`"},
      {R"({"id":1.5,"window":"main","cmd":"echo"})", nullptr, "invalid request: `id` must be an integer or a string"},
      {R"({"id":"a","cmd":"echo"})", "a", "invalid request: missing `window`"},
      {R"({"id":2,"window":3,"cmd":"echo"})", 2, "invalid request: `window` must be a string"},
      {R"({"id":3,"window":"main","cmd":["echo"]})", 3, "invalid request: `cmd` must be a string"},
      {R"({"id":4,"window":"main","cmd":"echo","args":[1]})", 4, "invalid request: `args` must be an object"},
      {R"({"id":5,"window":"main","cmd":"echo","args":{},"bytes":""})", 5,
       "invalid request: `args` and `bytes` cannot both be given"},
      {R"({"id":6,"window":"main","cmd":"echo","bytes":"AQ"})", 6, "invalid request: `bytes` is not valid Base64"},
      {R"({"id":7,"window":"main","cmd":"echo","bytes":1})", 7, "invalid request: `bytes` must be a Base64 string"},
  };
  with_clients([&] {
    auto c = connect();
    for (const auto& k : cases) {
      auto answer = c.send_raw(k.line);
      ASSERT_TRUE(answer) << k.line << ": " << answer.error().render();
      EXPECT_EQ((*answer)["id"], k.id) << k.line;
      ASSERT_TRUE((*answer)["err"].is_string()) << answer->dump();
      EXPECT_TRUE((*answer)["err"].get<std::string>().starts_with(k.error_prefix)) << answer->dump();
    }
    // Blank lines and CR-LF endings are fine.
    auto crlf = c.send_raw("\n  \n{\"id\":9,\"window\":\"main\",\"cmd\":\"echo\"}\r");
    ASSERT_TRUE(crlf);
    EXPECT_EQ((*crlf)["id"], 9);
    EXPECT_TRUE(crlf->contains("ok"));
  });
}

TEST_F(HeadlessIpcTest, AnOverlongLineIsAnsweredAndSkipped) {
  with_clients([&] {
    auto c = connect();
    std::string huge(max_line_bytes + 100, 'x');
    huge += "\n{\"id\":1,\"window\":\"main\",\"cmd\":\"echo\"}";
    auto answer = c.send_raw(huge);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], nullptr);
    EXPECT_TRUE((*answer)["err"].get<std::string>().starts_with("invalid request: line longer than")) << *answer;
    auto next = c.call("echo");
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ok);
  });
}

TEST_F(HeadlessIpcTest, EventsReachAllClientsOrThoseOfTheirWindow) {
  with_clients([&] {
    auto main_client = connect();
    auto popover_client = connect();
    ASSERT_TRUE(main_client.attach("main"));
    ASSERT_TRUE(popover_client.attach("popover"));

    auto sent = main_client.call("emit", {{"to", "popover"}, {"event", "popover-only"}, {"payload", {{"n", 1}}}});
    ASSERT_TRUE(sent && sent->ok);
    sent = main_client.call("emit", {{"event", "everyone"}, {"payload", "hi"}});
    ASSERT_TRUE(sent && sent->ok);

    auto p1 = popover_client.wait_event("popover-only");
    ASSERT_TRUE(p1);
    EXPECT_EQ(*p1, (json{{"n", 1}}));
    auto p2 = popover_client.wait_event("everyone");
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p2, "hi");
    // The window-targeted event was sent before "everyone": had it reached
    // the main client, it would be queued by now.
    auto m = main_client.wait_event("everyone");
    ASSERT_TRUE(m);
    auto leaked = main_client.wait_event("popover-only", std::chrono::milliseconds(0));
    EXPECT_FALSE(leaked);
  });
}

TEST_F(HeadlessIpcTest, TheSocketIsPrivateAndGoesAwayWithTheShell) {
  with_clients([&] {
    auto c = connect();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((dir / "ipc.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  });
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc.sock"));
}

// A socket file that a dead process left behind.
void make_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(IpcServer, ReplacesAStaleSocketButNotALiveOne) {
  test_support::TempDir tmp;
  runtime::Runtime rt{1};
  const auto dir = tmp.path() / "ipc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  make_stale_socket(dir / "ipc.sock");

  auto first = IpcServer::start(rt.io(), dir, [](Invoke) {});
  ASSERT_TRUE(first) << first.error().render();
  auto second = IpcServer::start(rt.io(), dir, [](Invoke) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "ipc-socket-in-use path=" + (dir / "ipc.sock").string() +
                                          " (another instance is running)");
  (*first)->stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "ipc.sock"));
}

TEST(IpcServer, LeavesAFileThatIsNotASocket) {
  test_support::TempDir tmp;
  runtime::Runtime rt{1};
  const auto dir = tmp.path() / "ipc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  { std::ofstream((dir / "ipc.sock").string()) << "data"; }
  auto server = IpcServer::start(rt.io(), dir, [](Invoke) {});
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().message().starts_with("ipc-socket-path-occupied")) << server.error().render();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ipc.sock"));
}

}  // namespace
}  // namespace quenlo::shell::headless
