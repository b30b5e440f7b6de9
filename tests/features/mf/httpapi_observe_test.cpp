// POST /v1/files-updates in-process: a real server, crafted "media-handler-files"
// payloads and a client that reads the stream's chunks.
#include "features/mf/httpapi/route_files_observe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "features/webserver/errors.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "support/eventually.hpp"
#include "support/sse_client.hpp"
#include "support/test_app.hpp"
#include "utils/loopback.hpp"

namespace quenlo::features::mf::httpapi::route_files_observe {
namespace {

namespace http = service::http_server;
using nlohmann::json;
using State = std::map<std::string, MediaFileDto>;

// Builds one queue entry with fixed size and source, so tests differ only in what they pass. The
// padding is added to the input path, which makes the serialized entry longer or harder to scan
// while its id and status stay the same.
MediaFileDto file(const std::string& id, MediaFileStatusDto status,
                  std::optional<std::vector<OutputFileInfo>> outputs = std::nullopt, std::string padding = "") {
  MediaFileDto d;
  d.id = id;
  d.inputPath = "/in/" + id + ".mp4" + padding;
  d.inputFileSize = 1000;
  d.outputFiles = std::move(outputs);
  d.status = std::move(status);
  d.fileSource = source::EmbeddedWebServer{};
  return d;
}
MediaFileStatusDto processing(float percentage) {
  return file_status::Processing{progress::Determinate{percentage}, JobStage{"compress", 0, 1, "video-ext"}};
}
// Without a duration this status is one the stream holds back. Passing nullopt is how tests make a
// completed file that must not be shown yet; the outputs, given to file(), are the other half of
// that condition.
MediaFileStatusDto completed(std::optional<std::uint64_t> duration) {
  return file_status::Completed{JobStage{"compress", 0, 1, "video-ext"}, duration};
}
// An error depends on the duration alone: failed(std::nullopt) is held and failed(5) is shown,
// with no output files needed in either case.
MediaFileStatusDto failed(std::optional<std::uint64_t> duration) {
  return file_status::Error{"broken", std::nullopt, JobStage{"compress", 0, 1, std::nullopt}, duration, {}, {}};
}
const std::vector<OutputFileInfo> kOutputs{{"/out/a.mp4", 10}};

// The handler's payload: a JSON string holding the map's text.
shell::JsonText payload(const State& state) { return shell::JsonText::of(json(codec::to_json_text(state))); }

// Runs the real route behind a loopback server with a TestApp as event bus. Tests either go
// through open() and emit(), which cross the socket, or build a ClientStream on app_ and call it
// directly. The handler reads initial_ and keep_alive_ when a request arrives, so a test sets them
// before opening its stream.
class ObserveStream : public ::testing::Test {
 protected:
  // The runtime is made current before start(), and the report sink is in place before the first
  // request can produce a report.
  ObserveStream() : rt_(2) {
    runtime::Runtime::set_current(&rt_);
    app_.set_report_sink([this](std::string_view id, const Error& e, const nlohmann::json*) {
      // Reports can come from a runtime thread while the test thread reads them, so both sides
      // take m_.
      std::lock_guard lk(m_);
      reported_.emplace_back(std::string(id) + ": " + e.message());
    });
    start();
  }
  // The server stops first, while the runtime can still run its coroutine to the end. Then the app
  // winds down, the runtime shuts down, and the current pointer is cleared before rt_ is
  // destroyed.
  ~ObserveStream() override {
    stop();
    app_.wind_down();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }
  void start() {
    // Port 0 lets the system pick a free port. It has to be read back here, because the socket is
    // moved into the server below.
    auto socket = utils::loopback::listen(0).value();
    port_ = utils::loopback::local_port(socket).value();
    http::Router router;
    router.add({.path = "/v1/files-updates",
                .methods = {"POST"},
                .handler =
                    [this](http::Request r) {
                      // Stands in for the queue's current state. A filter without ids lets each
                      // file through; otherwise only listed ids that exist in initial_ are
                      // returned, so an unknown id gives an empty map and not an error.
                      CurrentStatuses current = [this](const api::FileStatusFilter& filter) {
                        Statuses out;
                        for (const auto& [id, dto] : initial_)
                          if (!filter.ids || filter.ids->contains(id)) out.emplace(id, FileStatus::from_dto(dto));
                        return out;
                      };
                      return observe_media_files(app_, std::move(r), std::move(current), keep_alive_);
                    },
                .cors = false,
                .body_limit = 1024},
               webserver::errors::refuse_body);
    server_ = http::Server::create(std::move(socket), std::move(router));
    // The future completes when serve() returns, which is what lets stop() wait for the server's
    // real end.
    served_ = boost::asio::co_spawn(rt_.io(), server_->serve(), boost::asio::use_future);
  }
  // May be called twice: a test can stop the server itself and the destructor then returns at the
  // null check. That guard matters because served_.get() can be used only once per future.
  void stop() {
    if (!server_) return;
    server_->stop();
    EXPECT_TRUE(served_.get());
    server_.reset();
  }
  void emit(const State& state) { app_.emit(kFilesEvent, payload(state)); }
  std::size_t listeners() const { return app_.listener_count(kFilesEvent); }
  // A stream whose listener is registered.
  std::unique_ptr<test_support::SseClient> open(const std::string& body) {
    // Counting before connecting makes the check relative, so it holds with other streams open. An
    // event emitted after open() returns therefore has a listener to reach, and tests need no
    // sleep.
    const std::size_t before = listeners();
    auto client = std::make_unique<test_support::SseClient>(port_, body);
    EXPECT_EQ(client->status(), 200) << client->body();
    EXPECT_EQ(listeners(), before + 1);
    return client;
  }
  std::vector<std::string> reported() {
    std::lock_guard lk(m_);
    return reported_;
  }

  // Declared before app_, so it is destroyed after it.
  runtime::Runtime rt_;
  test_support::TestApp app_;
  std::shared_ptr<http::Server> server_;
  std::future<Result<void>> served_;
  uint16_t port_ = 0;
  State initial_;
  std::chrono::milliseconds keep_alive_ = kKeepAlive;
  std::mutex m_;
  std::vector<std::string> reported_;
};

// "id:type" for each entry of a frame, after checking that the frame is one
// data line of canonical JSON.
std::vector<std::string> entries(const std::string& frame) {
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
  // Six characters of "data: " in front and two line breaks behind make eight: a frame of "data:
  // {}\n\n" is 10 long and leaves the 2 characters "{}".
  const std::string text = frame.substr(6, frame.size() - 8);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json value = json::parse(text);
  // dump() writes compact JSON with sorted keys, so equality means the frame has no extra spaces
  // and its keys are in order. Canonical text is what lets two states be compared as strings.
  EXPECT_EQ(value.dump(), text) << "not canonical";
  std::vector<std::string> out;
  // Items come in key order, so expected lists are written sorted by id.
  for (const auto& [id, status] : value.items()) out.push_back(id + ":" + status["status"]["type"].get<std::string>());
  return out;
}

// Each step hands one payload to a client's listener and looks at what its
// writer would take next: a frame, or nothing.
TEST_F(ObserveStream, FramesOnlyForChangesThatMayBeShown) {
  using Frame = std::optional<std::vector<std::string>>;
  const State a10{{"file_a", file("file_a", processing(10))}};
  // Turns a literal into a JSON string value, so text("{}") is a string of two characters and not
  // an object. It also makes the step hold the json alternative of the variant.
  const auto text = [](const json& value) { return value; };
  struct Step {
    std::variant<State, json> payload;  // a state, or the payload as the bus parsed it
    Frame frame;
  };
  // Steps of one case share a stream, so their order carries meaning. In
  // "removed_then_back_as_last_sent" the first a10 is sent, the next two payloads leave nothing
  // followed, and the last a10 gives the same text as the one last sent, so nothing goes out.
  const struct {
    const char* name;
    std::set<std::string> ids;
    std::vector<Step> steps;
    // Expected starts of the reports, in order. Only the start is compared, which leaves the JSON
    // parser's own wording out of the test.
    std::vector<std::string> reported;
  } cases[] = {
      {"unchanged_sends_nothing", {"file_a"}, {{a10, {{"file_a:processing"}}}, {a10, {}}}, {}},
      {"unfollowed_changes_give_one_text",
       {"file_a"},
       {{State{{"file_a", file("file_a", processing(10))}, {"file_x", file("file_x", processing(1))}},
         {{"file_a:processing"}}},
        {State{{"file_a", file("file_a", processing(10))}, {"file_x", file("file_x", processing(2))}}, {}}},
       {}},
      {"completed_held_until_duration_and_outputs",
       {"file_a"},
       {{State{{"file_a", file("file_a", completed(std::nullopt), kOutputs)}}, {}},
        {State{{"file_a", file("file_a", completed(1200))}}, {}},
        {State{{"file_a", file("file_a", completed(1200), kOutputs)}}, {{"file_a:completed"}}}},
       {}},
      {"error_held_until_duration",
       {"file_a"},
       {{State{{"file_a", file("file_a", failed(std::nullopt))}}, {}},
        {State{{"file_a", file("file_a", failed(5))}}, {{"file_a:error"}}}},
       {}},
      {"removed_then_back_as_last_sent",
       {"file_a"},
       {{a10, {{"file_a:processing"}}},
        {State{{"file_x", file("file_x", processing(1))}}, {}},
        {State{}, {}},
        {a10, {}}},
       {}},
      {"one_of_two_removed",
       {"file_a", "file_b"},
       {{State{{"file_a", file("file_a", processing(10))}, {"file_b", file("file_b", processing(20))}},
         {{"file_a:processing", "file_b:processing"}}},
        {a10, {{"file_a:processing"}}}},
       {}},
      {"empty_and_braces_are_no_files", {}, {{text(""), {}}, {text("{}"), {}}}, {}},
      {"empty_ids_follow_every_file",
       {},
       {{State{{"file_x", file("file_x", processing(1))}, {"file_y", file("file_y", processing(2))}},
         {{"file_x:processing", "file_y:processing"}}}},
       {}},
      {"bad_payloads_reported_stream_stays",
       {"file_a"},
       {{json::object(), {}}, {text("{not json"), {}}, {a10, {{"file_a:processing"}}}},
       {"httpapi-observe-files-event-parse-error: payload-is-not-string",
        "httpapi-observe-files-event-parse-error"}},
  };
  // take_or_park needs a callback to keep when nothing is pending. Here each step takes right
  // after handing over, on the same thread, so there is nobody to wake.
  const std::function<void()> no_wake = [] {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(m_);
      reported_.clear();
    }
    // A new stream for each case, so no last text from the case before can suppress a frame.
    ClientStream stream(app_, c.ids);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      if (const auto* state = std::get_if<State>(&step.payload)) {
        stream.on_handler_files_event(json(codec::to_json_text(*state)));
      } else {
        stream.on_handler_files_event(std::get<json>(step.payload));
      }
      const auto taken = stream.take_or_park(no_wake);
      EXPECT_EQ(taken.has_value(), step.frame.has_value());
      if (taken && step.frame) {
        EXPECT_EQ(entries(data_frame(*taken)), *step.frame);
        // Taking a text is what makes it the last one, against which later states are compared.
        EXPECT_EQ(stream.last_text(), *taken);
      }
    }
    const auto events = reported();
    // The counts must match before the loop indexes c.reported.
    ASSERT_EQ(events.size(), c.reported.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i].starts_with(c.reported[i])) << events[i];
  }
}

TEST_F(ObserveStream, FirstFrameFromTheSameSelection) {
  // A stream with nothing to show first sends a keep-alive, so a short interval keeps those cases
  // quick.
  keep_alive_ = std::chrono::milliseconds(10);
  const struct {
    const char* name;
    std::string body;
    State initial;
    std::vector<std::string> first;  // empty: the first chunk is a keep-alive
  } cases[] = {
      {"followed", R"({"ids":["file_a","file_a"],"other":1})",
       {{"file_a", file("file_a", processing(10))}, {"file_x", file("file_x", processing(1))}},
       {"file_a:processing"}},
      {"array_form", R"([["file_x"]])", {{"file_x", file("file_x", processing(1))}}, {"file_x:processing"}},
      {"every_file", R"({"ids":[]})",
       {{"file_a", file("file_a", processing(10))}, {"file_x", file("file_x", processing(1))}},
       {"file_a:processing", "file_x:processing"}},
      {"held_back", R"({"ids":["file_a"]})", {{"file_a", file("file_a", completed(std::nullopt), kOutputs)}}, {}},
      {"unknown_id", R"({"ids":["file_q"]})", {{"file_a", file("file_a", processing(10))}}, {}},
      {"no_files", R"({"ids":[]})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before open(), since the handler reads it while answering the request. The
    // previous case's stream is gone by then.
    initial_ = c.initial;
    auto client = open(c.body);
    // next() takes the first chunk of whatever kind. Skipping keep-alives here would hide a first
    // frame that came too late.
    const auto chunk = client->next();
    ASSERT_TRUE(chunk);
    if (c.first.empty()) {
      EXPECT_EQ(*chunk, ":\n\n");
    } else {
      EXPECT_EQ(entries(*chunk), c.first);
    }
    client->close();
    // Waits for the old listener to go, or open() in the next case could count it in "before" and
    // then see the number drop.
    EXPECT_TRUE(test_support::eventually([&] { return listeners() == 0; }, std::chrono::seconds(30)));
  }
}

TEST_F(ObserveStream, RefusedBodiesOpenNoStream) {
  // Text that is not JSON gives 400, and JSON of the wrong shape gives 422. The accepted array
  // form is [["file_x"]], with ids as the first field; one more level of brackets puts an array
  // where an id string belongs, hence 422.
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"ids":"x"})", 422}, {R"({})", 422}, {R"({"ids":[1]})", 422}, {"{", 400}, {R"([[["x"]]])", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::SseClient client(port_, c.body);
    EXPECT_EQ(client.status(), c.status);
    // A refusal is a plain response with a JSON error body, decided before streaming starts.
    EXPECT_FALSE(client.chunked());
    EXPECT_TRUE(json::parse(client.body()).contains("error")) << client.body();
  }
  EXPECT_EQ(listeners(), 0u);
}

TEST_F(ObserveStream, HeadersAndKeepAlives) {
  keep_alive_ = std::chrono::milliseconds(20);
  auto client = open(R"({"ids":["file_a"]})");
  EXPECT_TRUE(client->chunked());
  EXPECT_EQ(client->header("Content-Type"), std::optional<std::string>("text/event-stream"));
  EXPECT_EQ(client->header("Cache-Control"), std::optional<std::string>("no-cache"));
  EXPECT_EQ(client->next(), std::optional<std::string>(":\n\n"));
  EXPECT_EQ(client->next(), std::optional<std::string>(":\n\n"));
  emit(State{{"file_a", file("file_a", processing(5))}});
  // Keep-alives may still arrive before the frame, so the test asks for the next data chunk.
  EXPECT_EQ(entries(client->next_data().value()), std::vector<std::string>{"file_a:processing"});
}

TEST_F(ObserveStream, DisconnectReleasesTheClientAndANewStreamStartsOver) {
  keep_alive_ = std::chrono::milliseconds(10);  // writes notice the gone peer soon
  const State a10{{"file_a", file("file_a", processing(10))}};
  auto first = open(R"({"ids":["file_a"]})");
  emit(a10);
  EXPECT_EQ(entries(first->next_data().value()), std::vector<std::string>{"file_a:processing"});
  first->close();
  // The second stream opens only after the first listener is gone, so the frame it gets cannot be
  // owed to the old client.
  ASSERT_TRUE(test_support::eventually([&] { return listeners() == 0; }, std::chrono::seconds(30)));
  // The same state again: new to the new stream.
  auto second = open(R"({"ids":["file_a"]})");
  emit(a10);
  // The last sent text belongs to one stream. If it were shared, this repeated state would count
  // as unchanged and no frame would come.
  EXPECT_EQ(entries(second->next_data().value()), std::vector<std::string>{"file_a:processing"});
}

TEST_F(ObserveStream, StopEndsTheStreamAndRemovesTheListener) {
  auto client = open(R"({"ids":[]})");
  stop();
  EXPECT_TRUE(client->closed_by_peer());
  // No waiting is needed: stop() returns only after serve() has ended, and the listener has to be
  // gone by then.
  EXPECT_EQ(listeners(), 0u);
}

TEST_F(ObserveStream, SlowClientGetsFramesInOrderEndingWithTheNewest) {
  keep_alive_ = std::chrono::hours(1);  // no keep-alive ever wakes the writer
  // 8 MB of frames, more than the sockets hold, while the client reads nothing.
  const std::string padding(8 * 1024, 'p');
  const int kEmissions = 1000;
  auto client = open(R"({"ids":["file_a"]})");
  // Each percentage differs, so no state is dropped as unchanged. Whole numbers up to 1000 are
  // exact in a float, which lets the reader turn them back into the emission number.
  for (int i = 1; i <= kEmissions; ++i) emit(State{{"file_a", file("file_a", processing(float(i)), {}, padding)}});
  app_.flush_listeners();  // every state handed over before the first read
  int last = 0, received = 0;
  // Ends on the newest state, which nothing can supersede, so it must arrive however many earlier
  // ones were skipped.
  while (last < kEmissions) {
    auto frame = client->next_data();
    ASSERT_TRUE(frame);
    // Only the "data: " prefix is cut off; the parser accepts the trailing line breaks as
    // whitespace.
    const json value = json::parse(frame->substr(6));
    const int n = static_cast<int>(value["file_a"]["status"]["progress"]["percentage"].get<double>());
    // Gaps are allowed, repeats and steps back are not: 3 then 40 passes, 40 then 40 fails.
    ASSERT_GT(n, last) << "out of order";
    last = n;
    ++received;
  }
  EXPECT_LT(received, kEmissions) << "a stalled client skips superseded frames";
}

TEST_F(ObserveStream, ClientHoldsOnlyTheNewestPendingText) {
  ClientStream stream(app_, {});
  int wakes = 0;
  const std::function<void()> wake = [&] { ++wakes; };
  // Nothing is pending yet, so this parks the callback that the first new text below will call.
  EXPECT_FALSE(stream.take_or_park(wake));
  std::string newest;
  for (int i = 1; i <= 1000; ++i) {
    const Statuses statuses{{"file_a", FileStatus::from_dto(file("file_a", processing(float(i))))}};
    // True means the text was new and is now pending. Each one replaces the one before, so after
    // the loop a single take gives number 1000 and leaves nothing.
    ASSERT_TRUE(stream.serialize_filtered(statuses).value());
    newest = canonical_text(statuses).value();
  }
  EXPECT_EQ(wakes, 1);  // parked once, woken once
  EXPECT_EQ(stream.take_or_park(wake), newest);
  EXPECT_FALSE(stream.has_pending());
  EXPECT_EQ(stream.last_text(), newest);
  // An empty map neither compares nor changes the last text.
  EXPECT_FALSE(stream.serialize_filtered({}).value());
  EXPECT_EQ(stream.last_text(), newest);
}

TEST(SplitMembers, KeysAndValueTextsOrNoneForWhatOnlyAWholeReadDecides) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  const struct {
    const char* name;
    std::string text;
    // nullopt means the splitter declines and a whole parse must decide, even for valid JSON such
    // as an escaped key. An empty list is a real answer: an object without members.
    std::optional<Members> want;
  } cases[] = {
      {"empty_object", " { } ", Members{}},
      {"nested_and_strings_with_brackets",
       R"({"a":{"p":"x}]\"{","q":[1,{"r":null}]},"b" : "s" ,"c":-1.5e3,"d":true})",
       Members{{"a", R"({"p":"x}]\"{","q":[1,{"r":null}]})"}, {"b", R"("s")"}, {"c", "-1.5e3"}, {"d", "true"}}},
      {"backslashes_before_a_quote",
       R"({"a":"x\\","b":"y\\\"z","c":1})",
       Members{{"a", R"("x\\")"}, {"b", R"("y\\\"z")"}, {"c", "1"}}},
      {"escaped_key", R"({"a\"b":1})", std::nullopt},
      {"key_twice", R"({"a":1,"b":2,"a":3})", std::nullopt},
      {"not_an_object", "[1]", std::nullopt},
      {"trailing_text", R"({"a":1} x)", std::nullopt},
      {"trailing_comma", R"({"a":1,})", std::nullopt},
      {"unclosed_string", R"({"a":"b)", std::nullopt},
      {"mismatched_bracket", R"({"a":[1}})", std::nullopt},
      {"missing_value", R"({"a":})", std::nullopt},
      {"invalid_utf8_key", "{\"\xff\":1}", std::nullopt},
      {"too_deep", R"({"a":[[[[1]]]]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 4. Counting the outer object, "nested_and_strings_with_brackets" opens four
    // levels and is split, while "too_deep" opens five and is declined. The returned views point
    // into c.text, which outlives the comparison.
    EXPECT_EQ(split_members(c.text, 4), c.want);
  }
}

// Through the memo, every selection's text is the one a whole read gives, as
// entries change, go and come, and an entry that cannot be read fails it.
TEST(EntryMemo, GivesTheWholeReadsTextAndReadsOnlyWhatChanged) {
  // The entries cover the different statuses, and file_b's path carries quotes, braces and a
  // non-ASCII letter, so a scan that mistook string content for structure would cut it wrongly.
  State state{{"file_a", file("file_a", processing(10))},
              {"file_b", file("file_b", completed(1200), kOutputs, R"( "quoted" {braces} é)")},
              {"file_c", file("file_c", completed(std::nullopt), kOutputs)},
              {"file_d", file("file_d", failed(5))},
              {"file_e", file("file_e", processing(99.5f))}};
  EntryMemo memo;
  // The empty set follows each file. The last one mixes an id that is not in the state with one
  // that is, and the unknown id must not disturb the other.
  const std::vector<std::set<std::string>> selections{{}, {"file_b", "file_c"}, {"file_c"}, {"file_z", "file_e"}};
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    // The members are views into this string, so it must live until the memo has read them.
    const std::string text = codec::to_json_text(state);
    const auto members = split_members(text);
    ASSERT_TRUE(members);
    for (const auto& ids : selections) {
      SCOPED_TRACE(testing::PrintToString(ids));
      auto whole = read_event(json(text), ids);
      ASSERT_TRUE(whole) << whole.error().render();
      // One memo serves all steps and selections, so an entry kept past its change would show up
      // as a text that differs from the whole read.
      auto kept = memo.followed_text(*members, ids);
      ASSERT_TRUE(kept) << kept.error().render();
      if (whole->empty()) {
        // Two layers: the outer result tells whether reading worked, the inner optional is empty
        // when the selection has nothing to show.
        EXPECT_FALSE(*kept);
      } else {
        ASSERT_TRUE(*kept);
        EXPECT_EQ(**kept, canonical_text(*whole).value());
      }
    }
  };
  check("first");
  // One record for each of the five entries, although four selections went through: selections
  // share what was read.
  EXPECT_EQ(memo.size(), 5u);
  state["file_a"] = file("file_a", processing(20));
  state["file_c"] = file("file_c", completed(300), kOutputs);
  check("two changed");
  state.erase("file_d");
  state.erase("file_b");
  check("two gone");
  // Five less file_b and file_d. Entries that left the text are dropped, so the memo does not grow
  // with files that come and go.
  EXPECT_EQ(memo.size(), 3u);
  // Comes back as an error where it was completed before, so a remembered old record would give
  // the wrong text.
  state["file_b"] = file("file_b", failed(7));
  check("one back");

  // A followed entry that cannot be read fails the pass, as a whole read does.
  std::string text = codec::to_json_text(state);
  const std::string broken = R"({"id":"file_x","status":{"type":"nonsense"}})";
  // Position 1 is just behind the opening brace. The added comma is valid because the state still
  // has other members.
  text.insert(1, R"("file_x":)" + broken + ",");
  const auto members = split_members(text);
  // Splitting succeeds, since the new entry is well-formed JSON; only reading its status type
  // fails.
  ASSERT_TRUE(members);
  const auto whole = read_event(json(text), {});
  const auto kept = memo.followed_text(*members, {});
  ASSERT_FALSE(whole);
  ASSERT_FALSE(kept);
  // The stream then reads it whole, and reports that read's place.
  EXPECT_TRUE(kept.error().message().starts_with("unknown variant `nonsense`")) << kept.error().render();
  EXPECT_TRUE(whole.error().message().starts_with("unknown variant `nonsense`")) << whole.error().render();
  // The broken entry is not in this selection, so it is not read. It also shows that the memo
  // still works after a failed pass.
  EXPECT_TRUE(memo.followed_text(*members, {"file_a"}).value());
}

TEST(DataFrame, LineBreaksStartNewDataLines) {
  EXPECT_EQ(data_frame(R"({"a":1})"), "data: {\"a\":1}\n\n");
  // "\r\n" counts as one break and a lone "\r" as another, so three breaks give four data lines.
  EXPECT_EQ(data_frame("a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
  // Empty lines are kept: the two leading breaks give two empty data lines, and the final break
  // gives one more after "end".
  EXPECT_EQ(data_frame("\r\n\r\nend\n"), "data: \ndata: \ndata: end\ndata: \n\n");
}

}  // namespace
}  // namespace quenlo::features::mf::httpapi::route_files_observe
