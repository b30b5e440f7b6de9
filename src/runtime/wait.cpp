#include "runtime/wait.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

namespace quenlo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The coroutine parks on a timer that never expires and is cancelled to wake
// it, so its handler belongs to Asio, not to the node: a task still parked
// when the runtime shuts down is destroyed with the io_context and releases
// what it holds. (A handler kept here would keep its own frame, and through
// it this node, alive for ever.)
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  // Called from the initiation, on the coroutine's executor, right after it
  // suspended; the coroutine resumes on that executor either way.
  template <class Handler>
  void arm(Handler handler, bool cancellable) {
    // The coroutine may resume on another worker as soon as its wake-up is
    // posted or its timer is cancelled, end, and drop its ticket before this
    // returns.
    auto self = shared_from_this();
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::lock_guard lk(m_);
    if (notified_) {
      asio::post(ex, std::move(handler));
      return;
    }
    // The slot is only touched on the coroutine's own executor: here, and
    // when the coroutine resumes. A cancellation is emitted there too.
    if (cancellable && slot.is_connected()) slot.template emplace<Canceller>(weak_from_this());
    timer_ = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // Wrapped so the timer sees no cancellation slot: cancelling goes through
    // cancel(), which decides under the lock between it and a wake-up.
    timer_->async_wait([h = std::move(handler)](error_code) mutable { h(); });
  }

  bool notify() {
    std::lock_guard lk(m_);
    if (cancelled_ || notified_) return false;
    notified_ = true;
    // Never resumes inline, so the caller's locks are not held while it runs.
    if (timer_) timer_->cancel();
    return true;
  }

  bool notified() {
    std::lock_guard lk(m_);
    return notified_;
  }

  // The awaiting task leaves without the wake-up (cancelled, or destroyed
  // while parked). False when the wake-up came first: the waiter must then
  // act on it.
  bool abandon() {
    std::lock_guard lk(m_);
    if (notified_) return false;
    cancelled_ = true;
    return true;
  }

  // The waiting frame is going: its timer goes with it (it must not outlive
  // the io_context), and a later wake-up is left for another waiter.
  void detach() {
    std::unique_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lk(m_);
      timer = std::move(timer_);
      if (!notified_) cancelled_ = true;
    }
  }

 private:
  struct Canceller {
    std::weak_ptr<WaitNode> node;
    void operator()(asio::cancellation_type_t) const {
      if (auto n = node.lock()) n->cancel();
    }
  };

  void cancel() {
    std::lock_guard lk(m_);
    if (notified_ || cancelled_ || !timer_) return;
    cancelled_ = true;
    timer_->cancel();
  }

  // The timer is not safe across threads: every use of it happens under m_.
  std::mutex m_;
  bool notified_ = false;
  bool cancelled_ = false;
  std::unique_ptr<asio::steady_timer> timer_;
};

namespace {

// Detaches the node from the frame that waits on it, however the frame ends.
class Parking {
 public:
  explicit Parking(WaitNode* node) : node_(node) {}
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  ~Parking() { node_->detach(); }

 private:
  WaitNode* node_;
};

}  // namespace

WaitTicket make_ticket() { return std::make_shared<WaitNode>(); }

bool notify(const WaitTicket& ticket) { return ticket->notify(); }

Task<void> wait(WaitTicket ticket, bool cancellable) {
  Parking parking(ticket.get());
  // A raw pointer in the initiation (the frame holds the ticket): GCC 12
  // destroys its captures twice when they are not trivial.
  auto initiate = [node = ticket.get(), cancellable](auto handler) { node->arm(std::move(handler), cancellable); };
  if (!cancellable) {
    // Not even a cancellation that came earlier may end this wait.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  } catch (...) {
    // A cancellation that came before the task parked.
    failure = std::current_exception();
  }
  if (failure) {
    if (ticket->abandon()) std::rethrow_exception(failure);
    co_return;
  }
  // Resumed by cancel() rather than by a wake-up.
  if (!ticket->notified()) throw boost::system::system_error(asio::error::operation_aborted, "wait");
}

WaitTicket WaitList::park() {
  // Drop waiters that were cancelled, so a list that is rarely woken does not grow.
  std::erase_if(nodes_, [](const WaitTicket& t) { return t.use_count() == 1; });
  nodes_.push_back(make_ticket());
  return nodes_.back();
}

bool WaitList::notify_one() {
  while (!nodes_.empty()) {
    WaitTicket t = std::move(nodes_.front());
    nodes_.pop_front();
    if (t->notify()) return true;
  }
  return false;
}

void WaitList::notify_all() {
  auto nodes = std::move(nodes_);
  nodes_.clear();
  for (auto& t : nodes) t->notify();
}

}  // namespace quenlo::runtime::detail
