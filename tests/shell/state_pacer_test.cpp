#include "shell/state_pacer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quenlo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = StatePacer::Clock;

struct Offer {
  Clock::duration at;
  std::string name;
  std::size_t bytes;
};
struct Sent {
  Clock::duration at;
  std::string name;
  int n;  // the offer's place in the list
  std::size_t bytes;
};

// Runs the offers through a pacer as its owner does (a timer at next_due) and
// drains it at the end.
std::vector<Sent> run(const std::vector<Offer>& offers, StatePacer::Budget budget = {}) {
  StatePacer pacer(budget);
  const Clock::time_point t0{};
  std::vector<Sent> sent;
  auto record = [&](const StatePacer::State& s, Clock::time_point at) {
    const int n = std::stoi(s.line->head.substr(0, s.line->head.find(' ')));
    sent.push_back(Sent{at - t0, *s.name, n, s.line->size()});
  };
  auto release_until = [&](Clock::time_point t) {
    while (auto due = pacer.next_due()) {
      if (*due > t) break;
      for (const auto& s : pacer.take_due(*due)) record(s, *due);
    }
  };
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const Clock::time_point at = t0 + offers[i].at;
    release_until(at);
    // The size counts the payload too.
    EventLine line{.head = std::to_string(i) + " ", .payload = std::nullopt, .tail = ""};
    if (offers[i].bytes > line.head.size())
      line.payload = JsonText(std::string(offers[i].bytes - line.head.size(), 'x'));
    StatePacer::State s{std::make_shared<const std::string>(offers[i].name),
                        std::make_shared<const EventLine>(std::move(line))};
    if (auto now = pacer.offer(std::move(s), at)) record(*now, at);
  }
  release_until(Clock::time_point::max());
  EXPECT_FALSE(pacer.waiting());
  return sent;
}

// What every receiver can count on: the last state of each name arrives, and
// none after a newer one of its name.
void expect_last_and_in_order(const std::vector<Offer>& offers, const std::vector<Sent>& sent) {
  std::map<std::string, int> last_offered;
  for (std::size_t i = 0; i < offers.size(); ++i) last_offered[offers[i].name] = static_cast<int>(i);
  std::map<std::string, int> last_sent;
  for (const Sent& s : sent) {
    if (last_sent.contains(s.name)) {
      EXPECT_GT(s.n, last_sent[s.name]) << s.name;
    }
    last_sent[s.name] = s.n;
  }
  EXPECT_EQ(last_sent, last_offered);
}

std::vector<Offer> burst(std::string name, int count, Clock::duration spacing, std::size_t bytes,
                         Clock::duration from = 0s) {
  std::vector<Offer> out;
  for (int i = 0; i < count; ++i) out.push_back(Offer{from + i * spacing, name, bytes});
  return out;
}

TEST(StatePacer, ABurstSendsTheFirstAndTheLast) {
  const auto offers = burst("files", 1000, 1us, 300);
  const auto sent = run(offers);
  expect_last_and_in_order(offers, sent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at, 0s);
  EXPECT_EQ(sent[1].at, 50ms);
}

TEST(StatePacer, ASteadyStreamGoesOncePerGapPerName) {
  // Two names, a state each millisecond for a second.
  std::vector<Offer> offers;
  for (int i = 0; i < 1000; ++i) {
    offers.push_back(Offer{i * 1ms, "all", 200});
    offers.push_back(Offer{i * 1ms, "popover", 200});
  }
  const auto sent = run(offers);
  expect_last_and_in_order(offers, sent);
  std::map<std::string, std::vector<Clock::duration>> times;
  for (const Sent& s : sent) times[s.name].push_back(s.at);
  for (const auto& [name, at] : times) {
    SCOPED_TRACE(name);
    EXPECT_EQ(at.size(), 21u);  // 0, 50, ..., 1000 ms
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 50ms);
  }
}

TEST(StatePacer, LargeStatesKeepToTheByteBudget) {
  // A 1 MB list every 10 ms for two seconds: 4 MB/s lets one in four go.
  const auto offers = burst("files", 200, 10ms, 1u << 20);
  const auto sent = run(offers);
  expect_last_and_in_order(offers, sent);
  // In every window from a sent state on, no more than the budget and that state.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::size_t bytes = 0;
    for (std::size_t j = i; j < sent.size(); ++j) {
      bytes += sent[j].bytes;
      const double seconds = std::chrono::duration<double>(sent[j].at - sent[i].at).count();
      EXPECT_LE(bytes, (4u << 20) * seconds + sent[i].bytes + 1) << i << ".." << j;
    }
  }
  EXPECT_GE(sent.size(), 8u);
  EXPECT_LE(sent.size(), 10u);
}

TEST(StatePacer, ASmallStateNeedNotWaitBehindALargeList) {
  std::vector<Offer> offers = {{0ms, "files", 5600u << 10}, {1ms, "files", 5600u << 10}, {2ms, "all", 200},
                               {60ms, "all", 200}};
  const auto sent = run(offers);
  expect_last_and_in_order(offers, sent);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].name, "all");
  EXPECT_EQ(sent[1].at, 2ms);
  EXPECT_EQ(sent[2].name, "all");
  EXPECT_EQ(sent[2].at, 60ms);
  // The second list waits for the budget the first used: 5.6 MB at 4 MB/s.
  EXPECT_EQ(sent[3].name, "files");
  EXPECT_GE(sent[3].at, 1360ms);
  EXPECT_LE(sent[3].at, 1380ms);
}

TEST(StatePacer, WaitingStatesGoInTheOrderTheyCame) {
  std::vector<Offer> offers = {{0ms, "a", 10}, {0ms, "b", 10}, {1ms, "b", 10}, {2ms, "a", 10}};
  const auto sent = run(offers);
  expect_last_and_in_order(offers, sent);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].n, 2);  // b's newest came before a's
  EXPECT_EQ(sent[3].n, 3);
  EXPECT_EQ(sent[2].at, sent[3].at);
}

}  // namespace
}  // namespace quenlo::shell
