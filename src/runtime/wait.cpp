#include "runtime/wait.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

namespace quenlo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  // Called when the coroutine has suspended.
  template <class Handler>
  void arm(Handler handler, bool cancellable) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The slot is only touched on the coroutine's own executor: here, and when
    // the completion runs. A cancellation is emitted there too.
    if (!cancellable) slot = {};
    if (slot.is_connected()) slot.template emplace<Canceller>(shared_from_this());
    std::unique_lock lk(m_);
    handler_ = std::move(handler);
    ex_ = std::move(ex);
    slot_ = slot;
    if (notified_) complete(lk, error_code());
  }

  bool notify() {
    std::unique_lock lk(m_);
    if (cancelled_ || notified_) return false;
    notified_ = true;
    if (handler_) complete(lk, error_code());
    return true;
  }

  // The awaiting task leaves without the wake-up (cancelled). False when the
  // wake-up came first: the waiter must then act on it.
  bool abandon() {
    std::lock_guard lk(m_);
    if (notified_) return false;
    cancelled_ = true;
    return true;
  }

 private:
  struct Canceller {
    std::shared_ptr<WaitNode> node;
    void operator()(asio::cancellation_type_t) const { node->cancel(); }
  };

  void cancel() {
    std::unique_lock lk(m_);
    if (notified_ || cancelled_ || !handler_) return;
    cancelled_ = true;
    complete(lk, asio::error::operation_aborted);
  }

  // Resumes the coroutine on its executor; never inline, so no caller's lock
  // is held while it runs.
  void complete(std::unique_lock<std::mutex>& lk, error_code ec) {
    auto handler = std::move(handler_);
    handler_ = nullptr;
    auto ex = std::move(ex_);
    auto slot = slot_;
    lk.unlock();
    asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      handler(ec);
    });
  }

  std::mutex m_;
  bool notified_ = false;
  bool cancelled_ = false;
  std::move_only_function<void(error_code)> handler_;
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
};

WaitTicket make_ticket() { return std::make_shared<WaitNode>(); }

bool notify(const WaitTicket& ticket) { return ticket->notify(); }

Task<void> wait(WaitTicket ticket, bool cancellable) {
  // A raw pointer in the initiation (the frame holds the ticket): GCC 12
  // destroys its captures twice when they are not trivial.
  auto initiate = [node = ticket.get(), cancellable](auto handler) { node->arm(std::move(handler), cancellable); };
  if (!cancellable) {
    // Not even a cancellation that came earlier may end this wait.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiate, asio::use_awaitable);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiate, asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && ticket->abandon()) std::rethrow_exception(failure);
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
