#pragma once
// Paces the whole states that one receiver which only shows them gets (a
// window's page, a socket client): of each state only the newest counts, so
// what a newer one replaced before its turn is never sent. A state of a name
// goes at most once per `gap`, and the states together at most
// `bytes_per_second`; the last one offered always goes, and a state never
// goes after a newer one of its name. Receivers that act on every transition
// (the native listeners) are not paced.
//
// The caller owns the clock and the timer: offer() says what may go now,
// next_due() when to come back, take_due() what may go then. Not thread-safe:
// the caller's strand or lock serialises it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/ipc.hpp"

namespace quenlo::shell {

class StatePacer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Budget {
    Clock::duration gap = std::chrono::milliseconds(50);
    std::size_t bytes_per_second = 4u << 20;
    // A state smaller than this waits for no byte budget (it still uses it
    // up): a progress state need not queue behind a large list.
    std::size_t small_bytes = 64u << 10;
  };

  struct State {
    std::shared_ptr<const std::string> name;
    std::shared_ptr<const EventLine> line;  // what is sent; its size counts
  };

  StatePacer() = default;
  explicit StatePacer(Budget budget) : budget_(budget) {}

  // This state when it may go now (counted as sent); otherwise it waits,
  // replacing the one of its name that waited, and nothing comes back.
  std::optional<State> offer(State state, Clock::time_point now);
  // The waiting states whose turn has come by `now`, counted as sent, in the
  // order they were offered.
  std::vector<State> take_due(Clock::time_point now);
  // When the next waiting state's turn comes; none when nothing waits.
  std::optional<Clock::time_point> next_due() const;
  bool waiting() const { return waiting_ > 0; }

 private:
  struct Name {
    Clock::time_point free_at{};  // the next state of this name may go from then
    std::optional<State> waiting;
    std::uint64_t order = 0;  // when `waiting` was offered
  };
  Clock::time_point due_of(const Name& name, std::size_t size) const;
  void count_sent(Name& name, std::size_t size, Clock::time_point now);

  Budget budget_;
  std::map<std::string, Name, std::less<>> names_;
  Clock::time_point bytes_free_at_{};  // the byte budget is used up until then
  std::uint64_t offered_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace quenlo::shell
