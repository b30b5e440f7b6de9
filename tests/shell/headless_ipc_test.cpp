// The headless shell's socket, driven in-process by the test client.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/ipc_server.hpp"
#include "support/ipc_client.hpp"
#include "support/failure.hpp"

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
      if (call.cmd == "hold") {
        std::lock_guard lock(held_mutex);
        ++received;
        max_outstanding = std::max(max_outstanding, received - released);
        held.push_back(call.reply);
        held_changed.notify_all();
        return true;
      }
      if (call.cmd == "big") {
        const auto size = call.body.json()["size"].get<std::size_t>();
        boost::asio::post(rt.io(), [reply = call.reply, size] { reply.ok(JsonText::of(nlohmann::json(std::string(size, 'b')))); });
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

  // Calls of "hold" wait here until the test answers them.
  std::mutex held_mutex;
  std::condition_variable held_changed;
  std::deque<Reply> held;
  std::size_t received = 0;         // "hold" calls that reached the handler
  std::size_t released = 0;         // of which the test has answered
  std::size_t max_outstanding = 0;  // received - released, at most, when one came

  // Waits (bounded) until `n` "hold" calls have come.
  bool wait_received(std::size_t n) {
    std::unique_lock lock(held_mutex);
    return held_changed.wait_for(lock, test_support::default_timeout, [&] { return received >= n; });
  }
  // Answers the oldest held call (waiting, bounded, for one).
  bool release_one(const json& value) {
    std::unique_lock lock(held_mutex);
    if (!held_changed.wait_for(lock, test_support::default_timeout, [&] { return !held.empty(); })) return false;
    Reply reply = held.front();
    held.pop_front();
    ++released;
    lock.unlock();
    return reply.ok(JsonText::of(value));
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
      {R"({"id":8,"window":")" + std::string(max_window_name_bytes + 1, 'w') + R"(","cmd":"echo"})", 8,
       "invalid request: `window` longer than 256 bytes"},
      // Which of two values a reader would take is a guess: at any level.
      {R"({"id":11,"window":"main","cmd":"echo","cmd":"other"})", 11, "invalid request: duplicate field `cmd`"},
      {R"({"id":12,"window":"main","cmd":"echo","args":{"o":{"multiple":true,"multiple":false}}})", 12,
       "invalid request: duplicate field `multiple`"},
      // A raw NUL is neither the end of the line nor of the input.
      {std::string(R"({"id":10,"window":"main","cmd":"echo"})") + '\0' + "trailing", nullptr,
       "invalid request: raw NUL byte in the line"},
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

// Arguments may nest as deep as the codec's text reader takes (127 levels);
// deeper ones are refused unbuilt, the request's id read all the same.
TEST_F(HeadlessIpcTest, ArgumentsNestedBeyondTheLimitAreRefused) {
  const auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += '1';
    return text.append(depth, objects ? '}' : ']');
  };
  struct Case {
    std::size_t depth;
    bool objects;
    bool taken;
  };
  const Case cases[] = {{127, false, true},  {127, true, true},     {128, false, false},
                        {128, true, false},  {129, false, false},   {100000, false, false}};
  with_clients([&] {
    auto c = connect();
    int id = 100;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.depth) + (k.objects ? " objects" : " arrays"));
      const std::string value = nested(k.depth, k.objects);
      // The id comes last: the line is read to its end.
      auto answer = c.send_raw(R"({"window":"main","cmd":"echo","args":{"v":)" + value + R"(},"id":)" +
                               std::to_string(++id) + "}");
      ASSERT_TRUE(answer) << answer.error().render();
      EXPECT_EQ((*answer)["id"], id);
      if (k.taken) {
        ASSERT_TRUE(answer->contains("ok")) << (*answer)["err"];
        EXPECT_EQ((*answer)["ok"]["args"]["v"].dump(), value);
      } else {
        EXPECT_EQ((*answer)["err"], "invalid request: recursion limit exceeded");
      }
    }
    auto next = c.call("echo");
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ok);
  });
}

std::string request_line(int id, std::string_view cmd, const json& args = json::object()) {
  return json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

TEST_F(HeadlessIpcTest, WindowNamesAreLimitedInLengthAndNumber) {
  with_clients([&] {
    auto c = connect();
    auto longest = c.call("echo", json::object(), std::string(max_window_name_bytes, 'w'));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(longest->ok) << longest->value;
    // One window named already, and more up to the limit.
    for (std::size_t i = 1; i < max_windows_per_connection; ++i) ASSERT_TRUE(c.attach("w" + std::to_string(i)));
    auto one_more = c.call("echo", json::object(), "one-more");
    ASSERT_TRUE(one_more);
    EXPECT_EQ(one_more->error(), "invalid request: more than 64 windows on one connection");
    auto known = c.call("echo", json::object(), "w1");
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->ok);
  });
}

TEST_F(HeadlessIpcTest, ALastLineWithoutNewlineIsAnsweredAtEndOfInput) {
  with_clients([&] {
    auto c = connect();
    ASSERT_TRUE(c.send_bytes(request_line(1, "echo") + R"({"id":2,"window":"main","cmd":"echo"})"));
    c.shutdown_write();
    for (int id : {1, 2}) {
      auto answer = c.next_answer();
      ASSERT_TRUE(answer) << answer.error().render();
      EXPECT_EQ((*answer)["id"], id);
      EXPECT_TRUE(answer->contains("ok")) << *answer;
    }
    EXPECT_TRUE(c.closed_by_peer());
  });
}

TEST_F(HeadlessIpcTest, AConnectionHasAtMostItsLimitOfCallsInFlight) {
  constexpr int kCalls = 40;
  with_clients([&] {
    auto c = connect();
    std::string lines;
    for (int i = 1; i <= kCalls; ++i) lines += request_line(i, "hold");
    ASSERT_TRUE(c.send_bytes(lines));
    // The server takes as many as it may, then leaves the rest unread until
    // an answer has gone out.
    ASSERT_TRUE(wait_received(max_requests_in_flight));
    for (int i = 1; i <= kCalls; ++i) {
      ASSERT_TRUE(release_one(i));
      auto answer = c.next_answer();
      ASSERT_TRUE(answer) << answer.error().render();
      EXPECT_EQ(*answer, (json{{"id", i}, {"ok", i}}));
    }
    std::lock_guard lock(held_mutex);
    EXPECT_EQ(received, static_cast<std::size_t>(kCalls));
    EXPECT_EQ(max_outstanding, max_requests_in_flight);
  });
}

TEST_F(HeadlessIpcTest, PipelinedBigAnswersAllArrive) {
  // Together more than any limit on what may wait for one client.
  constexpr int kCalls = 10;
  constexpr std::size_t kSize = 2u << 20;
  static_assert(kCalls * kSize > max_event_bytes && kSize > output_pause_bytes / 4);
  with_clients([&] {
    auto c = connect();
    std::string lines;
    for (int i = 1; i <= kCalls; ++i) lines += request_line(i, "big", {{"size", kSize}});
    ASSERT_TRUE(c.send_bytes(lines));
    std::set<int> ids;
    for (int i = 1; i <= kCalls; ++i) {
      // Read as text: parsing the answers would be most of the test.
      auto line = c.next_line();
      ASSERT_TRUE(line) << "after " << ids.size() << " answers: " << line.error().render();
      int id = 0;
      ASSERT_EQ(std::sscanf(line->c_str(), "{\"id\":%d,", &id), 1) << line->substr(0, 100);
      ids.insert(id);
      const std::string value = "\"" + std::string(kSize, 'b') + "\"}";
      EXPECT_TRUE(line->ends_with(",\"ok\":" + value)) << line->substr(0, 100);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
    // And the connection still serves.
    auto after = c.call("echo");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ok);
  });
}

TEST_F(HeadlessIpcTest, EventsLeftUnreadEndTheConnection) {
  with_clients([&] {
    auto c = connect();
    ASSERT_TRUE(c.attach("main"));
    const std::string payload(1u << 20, 'e');
    // Beyond the limit even if the socket's own buffers take a few.
    for (std::size_t sent = 0; sent < max_event_bytes + (8u << 20); sent += payload.size()) app.emit("flood", JsonText::of(nlohmann::json(payload)));
    EXPECT_TRUE(c.closed_by_peer());
    // Others are not affected.
    auto other = connect();
    auto answer = other.call("echo");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
  });
}

TEST_F(HeadlessIpcTest, StatesLeftUnreadGiveWayToNewerOnes) {
  // Far more than ends the connection of a client that reads no plain events:
  // many states, or a few of which two already pass the limit.
  struct Case {
    std::size_t size;
    int count;
  };
  with_clients([&] {
    for (const Case& each : {Case{1u << 20, 25}, Case{9u << 20, 3}}) {
      SCOPED_TRACE(each.size);
      ASSERT_GT(each.size * each.count, max_event_bytes + (8u << 20));
      auto c = connect();
      ASSERT_TRUE(c.attach("main"));
      const std::string pad(each.size, 's');
      // Written first, then emitted back to back: writing megabytes between
      // the emits lets the pacing send every one on a loaded machine.
      std::vector<JsonText> payloads;
      for (int n = 1; n <= each.count; ++n) payloads.push_back(JsonText::of(json{{"n", n}, {"pad", pad}}));
      for (int n = 1; n <= each.count; ++n) {
        app.emit_state("state", payloads[static_cast<std::size_t>(n - 1)]);
        if (n == (each.count + 1) / 2) app.emit("marker", JsonText::of(json(n)));
      }
      app.emit("after", JsonText::of(json("end")));

      std::vector<int> states;
      bool marker = false;
      bool after = false;
      // Paced, the newest state may come after the later plain event.
      while (!after || states.empty() || states.back() != each.count) {
        auto line = c.next_line();
        ASSERT_TRUE(line) << "after " << states.size() << " states: " << line.error().render();
        // Read by their start: parsing the megabytes would be most of the test.
        int n = 0;
        if (std::sscanf(line->c_str(), R"({"event":"state","payload":{"n":%d,)", &n) == 1) {
          EXPECT_TRUE(line->ends_with(R"(,"pad":")" + pad + "\"}}")) << n;
          states.push_back(n);
        } else if (line->starts_with(R"({"event":"marker",)")) {
          marker = true;
        } else {
          EXPECT_EQ(*line, R"({"event":"after","payload":"end"})");
          after = true;
        }
      }
      // Plain events all arrive; of the states the newest does, the others in
      // order, some left out.
      EXPECT_TRUE(marker);
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), each.count);
      EXPECT_TRUE(std::ranges::adjacent_find(states, std::greater_equal<>()) == states.end());
      EXPECT_LT(states.size(), static_cast<std::size_t>(each.count));
      auto answer = c.call("echo");
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->ok);
    }
  });
}

// A client that reads as fast as it can still gets a burst of states paced:
// per name the newest at most once per 50 ms, the last one always, never an
// older after a newer; every plain event arrives.
TEST_F(HeadlessIpcTest, ABurstOfStatesArrivesPacedWithTheLastOne) {
  with_clients([&] {
    auto c = connect();
    ASSERT_TRUE(c.attach("main"));
    constexpr int kBurst = 2000;
    const auto began = std::chrono::steady_clock::now();
    for (int n = 1; n <= kBurst; ++n) {
      app.emit_state("files", JsonText::of(json{{"n", n}}));
      app.emit_state("all", JsonText::of(json{{"n", n}}));
      if (n % 100 == 0) app.emit("plain", JsonText::of(json(n)));
    }
    std::map<std::string, std::vector<int>> states;
    int plain = 0;
    while (states["files"].empty() || states["files"].back() != kBurst || states["all"].empty() ||
           states["all"].back() != kBurst || plain < kBurst / 100) {
      auto line = c.next_line();
      ASSERT_TRUE(line) << line.error().render();
      const json event = json::parse(*line);
      const std::string name = event.at("event");
      if (name == "plain") {
        EXPECT_EQ(event.at("payload"), ++plain * 100);
        continue;
      }
      states[name].push_back(event.at("payload").at("n"));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    for (const auto& [name, seen] : states) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(std::ranges::adjacent_find(seen, std::greater_equal<>()) == seen.end());
      // One at once, then at most one per 50 ms that passed.
      EXPECT_LE(seen.size(), static_cast<std::size_t>(took / std::chrono::milliseconds(50)) + 2);
      EXPECT_LT(seen.size(), static_cast<std::size_t>(kBurst));
    }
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
    EXPECT_EQ(test_support::failure_message(leaked), "no line from the server before the time limit");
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

// A call sent the moment the socket listens is handled after the set-up: the
// server answers a bad line itself, so once that answer is back the call
// before it has been handed to the main loop, and the loop has not run yet.
TEST(HeadlessApp, ACallSentAsSoonAsTheSocketListensComesAfterTheSetUp) {
  test_support::TempDir tmp;
  runtime::Runtime rt{2};
  HeadlessApp* shell = nullptr;
  std::optional<IpcClient> client;
  std::thread reader;
  std::optional<json> probe_answer;
  std::optional<json> bad_answer;
  HeadlessApp app{rt, {.ipc = true, .ipc_dir = tmp.path() / "ipc", .on_ready = [&](const std::filesystem::path& socket) {
                    auto connected = IpcClient::connect(socket);
                    if (!connected) return shell->exit(1);
                    client.emplace(std::move(*connected));
                    if (!client->send_bytes("{\"id\":1,\"window\":\"main\",\"cmd\":\"probe\"}\nnope\n"))
                      return shell->exit(1);
                    auto bad = client->next_answer();
                    if (bad) bad_answer = *bad;
                    reader = std::thread([&] {
                      auto answer = client->next_answer();
                      if (answer) probe_answer = *answer;
                      shell->exit(0);
                    });
                  }}};
  shell = &app;
  bool set_up = false;
  app.set_setup([&](App&) -> Result<void> {
    set_up = true;
    return {};
  });
  app.set_invoke_handler([&](Invoke call) {
    if (call.cmd != "probe") return false;
    call.reply.ok(JsonText::of(json(set_up)));
    return true;
  });
  auto code = app.run();
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(code) << code.error().render();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(bad_answer);
  EXPECT_EQ((*bad_answer)["id"], nullptr) << bad_answer->dump();
  ASSERT_TRUE(probe_answer);
  EXPECT_EQ(*probe_answer, (json{{"id", 1}, {"ok", true}}));
}

TEST(IpcServer, ReplacesAStaleSocketButNotALiveOne) {
  test_support::TempDir tmp;
  runtime::Runtime rt{1};
  const auto dir = tmp.path() / "ipc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  make_stale_socket(dir / "ipc.sock");

  auto first = IpcServer::start(rt.io(), dir, [](Invoke, std::function<bool()>) {});
  ASSERT_TRUE(first) << first.error().render();
  auto second = IpcServer::start(rt.io(), dir, [](Invoke, std::function<bool()>) {});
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
  auto server = IpcServer::start(rt.io(), dir, [](Invoke, std::function<bool()>) {});
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().message().starts_with("ipc-socket-path-occupied")) << server.error().render();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ipc.sock"));
}


// What another instance's socket file does while it holds the lock.
enum class SocketState { absent, stale, bound_not_listening, listening_with_full_backlog };

struct HeldLockCase {
  const char* name;
  SocketState socket;

  friend void PrintTo(const HeldLockCase& c, std::ostream* os) { *os << c.name; }
};

// A socket file at `path`; the descriptors that keep it as it is.
std::vector<int> make_socket(const std::filesystem::path& path, SocketState state) {
  std::vector<int> fds;
  if (state == SocketState::absent) return fds;
  if (state == SocketState::stale) {
    make_stale_socket(path);
    return fds;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  fds.push_back(fd);
  if (state == SocketState::bound_not_listening) return fds;
  EXPECT_EQ(::listen(fd, 0), 0);
  // Nobody accepts: connections queue until the backlog is full and a
  // blocking connect() would wait for ever.
  for (int i = 0; i < 64; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds.push_back(c);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
  }
  return fds;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class HeldLock : public ::testing::TestWithParam<HeldLockCase> {};

TEST_P(HeldLock, MakesAnotherStartRefuseWhateverTheSocketDoes) {
  test_support::TempDir tmp;
  runtime::Runtime rt{1};
  const auto dir = tmp.path() / "ipc";
  const auto socket = dir / "ipc.sock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The live instance's lock, taken before its socket exists.
  const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto fds = make_socket(socket, GetParam().socket);
  const ino_t before = inode_of(socket);

  auto second = IpcServer::start(rt.io(), dir, [](Invoke, std::function<bool()>) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "ipc-socket-in-use path=" + socket.string() + " (another instance is running)");
  EXPECT_EQ(inode_of(socket), before);

  for (int fd : fds) ::close(fd);
  ::close(lock);
  // The lock is free now: whatever is left there is stale.
  auto next = IpcServer::start(rt.io(), dir, [](Invoke, std::function<bool()>) {});
  ASSERT_TRUE(next) << next.error().render();
  (*next)->stop();
}

INSTANTIATE_TEST_SUITE_P(Sockets, HeldLock,
                         ::testing::Values(HeldLockCase{"no_socket_yet", SocketState::absent},
                                           HeldLockCase{"stale_socket", SocketState::stale},
                                           HeldLockCase{"bound_not_listening_yet", SocketState::bound_not_listening},
                                           HeldLockCase{"listening_with_a_full_backlog",
                                                        SocketState::listening_with_full_backlog}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IpcServer, AListeningSocketWithoutTheLockIsTakenOver) {
  test_support::TempDir tmp;
  runtime::Runtime rt{1};
  const auto dir = tmp.path() / "ipc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const auto fds = make_socket(dir / "ipc.sock", SocketState::listening_with_full_backlog);
  const ino_t theirs = inode_of(dir / "ipc.sock");
  auto server = IpcServer::start(rt.io(), dir, [](Invoke call, std::function<bool()>) { call.reply.ok(JsonText::of(nlohmann::json(1))); });
  ASSERT_TRUE(server) << server.error().render();
  EXPECT_NE(inode_of(dir / "ipc.sock"), theirs);
  auto client = IpcClient::connect(dir / "ipc.sock");
  ASSERT_TRUE(client) << client.error().render();
  auto answer = client->call("anything");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, 1);
  (*server)->stop();
  for (int fd : fds) ::close(fd);
}

TEST(IpcServer, CallsOfAConnectionThatIsGoneAreNoLongerWanted) {
  test_support::TempDir tmp;
  runtime::Runtime rt{2};
  const auto dir = tmp.path() / "ipc";
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Invoke, std::function<bool()>>> calls;
  auto server = IpcServer::start(rt.io(), dir, [&](Invoke call, std::function<bool()> wanted) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(call), std::move(wanted));
    changed.notify_all();
  });
  ASSERT_TRUE(server) << server.error().render();
  const auto wait_calls = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::default_timeout, [&] { return calls.size() >= n; });
  };

  // A client that only ends its writing side still wants its answers.
  {
    auto half = IpcClient::connect(dir / "ipc.sock");
    ASSERT_TRUE(half);
    ASSERT_TRUE(half->send_bytes(request_line(1, "a") + R"({"id":2,"window":"main","cmd":"b"})"));
    half->shutdown_write();
    // The second call comes only with the end of input.
    ASSERT_TRUE(wait_calls(2));
    std::lock_guard lock(mutex);
    for (auto& [call, wanted] : calls) {
      EXPECT_TRUE(wanted());
      call.reply.ok(JsonText::of(nlohmann::json(call.cmd)));
    }
  }
  // One that closes does not, also while the rest of its calls wait unread.
  {
    auto gone = IpcClient::connect(dir / "ipc.sock");
    ASSERT_TRUE(gone);
    std::string lines;
    for (std::size_t i = 0; i < max_requests_in_flight + 2; ++i) lines += request_line(10 + static_cast<int>(i), "c");
    ASSERT_TRUE(gone->send_bytes(lines));
    ASSERT_TRUE(wait_calls(2 + max_requests_in_flight));
  }
  const auto none_wanted = [&] {
    std::lock_guard lock(mutex);
    return std::none_of(calls.begin() + 2, calls.end(), [](auto& c) { return c.second(); });
  };
  bool unwanted = false;
  for (int i = 0; i < 3000 && !unwanted; ++i) {
    unwanted = none_wanted();
    if (!unwanted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(unwanted);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls.size(), 2 + max_requests_in_flight);  // the rest was never read
  }
  {
    std::lock_guard lock(mutex);
    for (auto& [call, wanted] : calls) call.reply.ok(JsonText());  // dropped, harmlessly
    calls.clear();
  }
  (*server)->stop();
}
}  // namespace
}  // namespace quenlo::shell::headless
