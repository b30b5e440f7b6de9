// How long a status change takes to reach the clients of POST
// /v1/files-updates: from the emission of "media-handler-files" (stamped by a
// listener of its own) to the last byte of the frame at each client. One
// client follows the file that changes, the other follows every file. Prints
// the median, the 99th percentile and the worst, for 100 files (goal: the 99th
// percentile at most 10 ms for both) and for 10,000 files (no goal: the
// handler's payload, parsed by every stream, dominates there).
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "features/mf/httpapi/route_files_observe.hpp"
#include "features/webserver/errors.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "support/sse_client.hpp"
#include "support/test_app.hpp"
#include "utils/loopback.hpp"

namespace {

using namespace quenlo;
using namespace quenlo::features::mf;
using namespace quenlo::features::mf::httpapi::route_files_observe;
namespace http = service::http_server;
using Clock = std::chrono::steady_clock;

// Ten padded digits give every id the same length, so the string order of the map in run() is also
// the numeric order: 50 becomes file_0000000050.
std::string file_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "file_%010d", i);
  return id;
}

// For a given i just the percentage varies, so run() can call this again for the followed file and
// change nothing else about it.
MediaFileDto entry(int i, float percentage) {
  MediaFileDto d;
  d.id = file_id(i);
  d.inputPath = "/home/user/Videos/clip_" + std::to_string(i) + ".mp4";
  d.inputFileSize = 123'456'789;
  d.thumbnailPath = "/home/user/.cache/thumbnails/" + d.id + ".jpg";
  d.status = file_status::Processing{progress::Determinate{percentage}, JobStage{"compress", 0, 1, "video-ext"}};
  d.fileSource = source::EmbeddedWebServer{};
  return d;
}

struct Figures {
  double median, p99, worst;  // milliseconds
};
// Takes the samples by value because it sorts them; needs at least one. A quantile is the element
// at index q * n rounded down: of 1000 samples the median is index 500 and p99 index 990, which
// leaves nine slower ones above it.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99), ms.back()};
}

// Reads `changes` data frames and stamps the arrival of each one's last byte.
void read_frames(test_support::SseClient* client, int changes, std::vector<Clock::time_point>* arrived,
                 std::atomic<int>* done, std::mutex* m, std::condition_variable* cv) {
  for (int i = 0; i < changes; ++i) {
    // Aborts instead of returning: run() waits without a timeout for both readers to count each
    // change, so a reader that left early would hang it.
    if (!client->next_data()) std::abort();
    (*arrived)[i] = Clock::now();
    {
      // The counter is atomic, yet it is raised under the mutex. Otherwise the increment and the
      // notify could both fall between the waiter's check of its predicate and its sleep, and the
      // wake-up would be lost.
      std::lock_guard lk(*m);
      done->fetch_add(1);
    }
    cv->notify_all();
  }
}

// One run: both clients' latencies in milliseconds.
std::pair<Figures, Figures> run(int files, int changes) {
  runtime::Runtime rt(4);
  runtime::Runtime::set_current(&rt);
  std::pair<Figures, Figures> out;
  {
    // This block ends the life of the app, the server and the clients before rt, which runs the
    // server's coroutine, is shut down below.
    test_support::TestApp app;
    std::map<std::string, MediaFileDto> state;
    for (int i = 0; i < files; ++i) state.emplace(file_id(i), entry(i, 0));
    const std::string followed = file_id(files / 2);

    auto socket = utils::loopback::listen(0).value();
    const uint16_t port = utils::loopback::local_port(socket).value();
    http::Router router;
    router.add({.path = "/v1/files-updates",
                .methods = {"POST"},
                .handler =
                    [&app, &state](http::Request r) {
                      // Reads `state` when it is called, not when the request arrives. An unset
                      // filter.ids lets every file through; a set one keeps just the ids it holds.
                      CurrentStatuses current = [&state](const api::FileStatusFilter& filter) {
                        Statuses s;
                        for (const auto& [id, dto] : state)
                          if (!filter.ids || filter.ids->contains(id)) s.emplace(id, FileStatus::from_dto(dto));
                        return s;
                      };
                      return observe_media_files(app, std::move(r), std::move(current));
                    },
                .cors = false,
                .body_limit = 1 << 20},
               features::webserver::errors::refuse_body);
    auto server = http::Server::create(std::move(socket), std::move(router));
    // The future is what lets the end of run() wait until serve() has really returned.
    auto served = boost::asio::co_spawn(rt.io(), server->serve(), boost::asio::use_future);

    std::vector<Clock::time_point> emitted(changes);
    std::atomic<int> heard = 0;
    // The count of events heard so far is the index of the change, which holds while the loop
    // below is the sole emitter of this event. The bound keeps a surplus event from writing past
    // the vector.
    app.listen(kFilesEvent, [&](const shell::Event&) {
      const int i = heard.load();
      if (i < changes) emitted[i] = Clock::now();
      heard.fetch_add(1);
    });
    test_support::SseClient one(port, R"({"ids":[")" + followed + R"("]})");
    test_support::SseClient every(port, R"({"ids":[]})");
    // Reading these here keeps them out of read_frames, where they would pass for the first change
    // and shift each arrival by one against `emitted`.
    if (!one.next_data() || !every.next_data()) std::abort();  // the first frames

    std::vector<Clock::time_point> at_one(changes), at_every(changes);
    std::atomic<int> done = 0;
    std::mutex m;
    std::condition_variable cv;
    std::thread t1(read_frames, &one, changes, &at_one, &done, &m, &cv);
    std::thread t2(read_frames, &every, changes, &at_every, &done, &m, &cv);
    // One change is in flight at a time: the next is emitted after both clients have read the
    // last, so no latency includes waiting behind an earlier frame.
    for (int i = 0; i < changes; ++i) {
      // The percentage climbs by 0.01 a pass, from 0.01 at the first to 10.00 at the thousandth,
      // so each change differs from the one before it.
      state[followed] = entry(files / 2, 0.01f * static_cast<float>(i + 1));
      // Serialising the whole map comes before the emission and so stays out of the measured time.
      const std::string payload = codec::to_json_text(state);
      // Wrapping a std::string makes a JSON string that contains the text, not the object the text
      // describes.
      app.emit(kFilesEvent, shell::JsonText::of(nlohmann::json(payload)));
      std::unique_lock lk(m);
      // The count is cumulative over both readers: 2 after the first change, 20 after the tenth.
      cv.wait(lk, [&] { return done.load() >= 2 * (i + 1); });
    }
    t1.join();
    t2.join();
    app.flush_listeners();  // every stamp written
    std::vector<double> ms_one, ms_every;
    for (int i = 0; i < changes; ++i) {
      ms_one.push_back(std::chrono::duration<double, std::milli>(at_one[i] - emitted[i]).count());
      ms_every.push_back(std::chrono::duration<double, std::milli>(at_every[i] - emitted[i]).count());
    }
    out = {figures(ms_one), figures(ms_every)};
    // The handler holds references to `app` and `state`, so the server is stopped and its
    // coroutine awaited before the app winds down.
    server->stop();
    (void)served.get();
    app.wind_down();
  }
  rt.shutdown();
  // rt is a local, so the global pointer to it is cleared before it is destroyed.
  runtime::Runtime::set_current(nullptr);
  return out;
}

void print(int files, int changes, const std::pair<Figures, Figures>& f, bool goal) {
  const auto line = [&](const char* who, const Figures& x) {
    std::printf("%6d files, %-14s median %8.3f ms  p99 %8.3f ms  worst %8.3f ms%s\n", files, who, x.median, x.p99,
                x.worst, goal ? (x.p99 <= 10.0 ? "  (goal met)" : "  (GOAL MISSED: p99 > 10 ms)") : "");
  };
  std::printf("%d changes\n", changes);
  line("one followed", f.first);
  line("every file", f.second);
  // Shows the first run's figures before the longer second one starts, and keeps them if that one
  // aborts, since abort() need not flush stdio.
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* env = std::getenv("QUENLO_BENCH_CHANGES");
  const int changes = env ? std::atoi(env) : 1000;
  print(100, changes, run(100, changes), true);
  print(10'000, changes, run(10'000, changes), false);
  return 0;
}
