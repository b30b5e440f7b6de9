#pragma once
// Parking for coroutines: the building block of the channels and the other
// primitives. Only the runtime's own headers use it.
#include <deque>
#include <memory>

#include "runtime/task.hpp"

namespace quenlo::runtime::detail {

class WaitNode;
// One parked coroutine (or one that is about to park).
using WaitTicket = std::shared_ptr<WaitNode>;

// A fresh ticket, woken later by notify().
WaitTicket make_ticket();
// Wakes the ticket's coroutine (at once if it is already suspended, otherwise
// as soon as it waits). False when the waiter was cancelled first; then the
// wake-up belongs to someone else.
bool notify(const WaitTicket& ticket);

// Suspends until the ticket is woken. A task cancelled before that gets
// boost::system::system_error (operation_aborted); a ticket that was woken
// before the cancellation took hold returns normally, so a hand-over is never
// lost. An uncancellable wait always lasts until the wake-up: for work that
// may refer to the waiting frame (blocking jobs, main-thread jobs). A task
// still parked when the runtime shuts down is destroyed there, like any other
// unfinished task; a later wake-up of its ticket returns false.
Task<void> wait(WaitTicket ticket, bool cancellable = true);

// Coroutines parked on a condition of an owner. Not synchronised by itself:
// the owner guards it with its own mutex and parks before releasing that mutex,
// so a wake-up between the check and the suspension is never lost.
class WaitList {
 public:
  WaitTicket park();
  // Wakes the oldest waiter that has not been cancelled; false when there is none.
  bool notify_one();
  void notify_all();

 private:
  std::deque<WaitTicket> nodes_;
};

}  // namespace quenlo::runtime::detail
