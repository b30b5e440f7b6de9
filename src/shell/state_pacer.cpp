/*
 * Decides when each state may go, from two times: one per name for the gap, one shared for bytes.
 * offer() sends at once or parks the state in its name's single slot, and only take_due() empties
 * that slot.
 */
#include "shell/state_pacer.hpp"

#include <algorithm>
#include <utility>

namespace quenlo::shell {

StatePacer::Clock::time_point StatePacer::due_of(const Name& name, std::size_t size) const {
  if (size < budget_.small_bytes) return name.free_at;
  return std::max(name.free_at, bytes_free_at_);
}

// By default, 1 MiB sent with the byte budget idle holds its name for 50 ms and large states for
// 250 ms. Idle time earns no credit.
void StatePacer::count_sent(Name& name, std::size_t size, Clock::time_point now) {
  name.free_at = now + budget_.gap;
  // The budget refills at its rate from the later of now and where it stood.
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(size) / static_cast<double>(budget_.bytes_per_second)));
  bytes_free_at_ = std::max(bytes_free_at_, now) + cost;
}

std::optional<StatePacer::State> StatePacer::offer(State state, Clock::time_point now) {
  auto it = names_.find(*state.name);
  if (it == names_.end()) it = names_.emplace(*state.name, Name{}).first;
  Name& name = it->second;
  const std::size_t size = state.line->size();
  if (name.waiting) {
    // Its turn is not there yet: the newer one takes the older one's place.
    name.waiting = std::move(state);
    // A replacement moves to the back of the queue; `waiting_` already counts this name.
    name.order = ++offered_;
    return std::nullopt;
  }
  if (due_of(name, size) <= now) {
    count_sent(name, size, now);
    return state;
  }
  name.waiting = std::move(state);
  name.order = ++offered_;
  ++waiting_;
  return std::nullopt;
}

std::vector<StatePacer::State> StatePacer::take_due(Clock::time_point now) {
  std::vector<Name*> queued;
  for (auto& [key, name] : names_)
    if (name.waiting) queued.push_back(&name);
  // The map iterates by name, so the order of offering has to be restored.
  std::sort(queued.begin(), queued.end(), [](const Name* a, const Name* b) { return a->order < b->order; });
  std::vector<State> due;
  for (Name* name : queued) {
    const std::size_t size = name->waiting->line->size();
    // Each send moves the shared byte time, so a second large state may have to wait while a small
    // one behind it still goes.
    if (due_of(*name, size) > now) continue;
    count_sent(*name, size, now);
    due.push_back(std::move(*name->waiting));
    // A moved-from optional still holds a value, so it must be emptied explicitly.
    name->waiting.reset();
    --waiting_;
  }
  return due;
}

std::optional<StatePacer::Clock::time_point> StatePacer::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, name] : names_) {
    if (!name.waiting) continue;
    const Clock::time_point due = due_of(name, name.waiting->line->size());
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace quenlo::shell
