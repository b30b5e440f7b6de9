#pragma once
// Multi-producer single-consumer channels.
//
// Bounded: send() waits for room; the channel closes when the last Sender is
// released (the receiver drains what is left, then gets nullopt); once the
// Receiver is gone, sends fail with "channel-closed".
// Unbounded: send() never waits; the receiver can also block a plain thread.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace quenlo::runtime {

enum class TrySend { ok, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  std::mutex m;
  std::deque<T> buffer;
  const size_t capacity;  // 0: unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  WaitList room;      // senders waiting for room
  WaitList arrivals;  // the receiver waiting for a value or the end
  std::condition_variable arrivals_cv;  // the same for a blocked plain thread

  bool full() const { return capacity != 0 && buffer.size() >= capacity; }
  // Whether a receive would answer without waiting: a value is there, or
  // every sender is gone.
  bool ready() {
    std::lock_guard lk(m);
    return !buffer.empty() || senders == 0;
  }

  // Call with m held.
  void push(T value) {
    buffer.push_back(std::move(value));
    arrivals.notify_one();
    arrivals_cv.notify_one();
  }

  void add_sender() {
    std::lock_guard lk(m);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lk(m);
    if (--senders == 0) {
      arrivals.notify_all();
      arrivals_cv.notify_all();
    }
  }

  void drop_receiver() {
    std::deque<T> left;
    {
      std::lock_guard lk(m);
      receiver_alive = false;
      left.swap(buffer);
      room.notify_all();
    }
  }

  // Call with m held: the next value, or nullopt with `end` telling whether
  // the channel is closed and drained.
  std::optional<T> take(bool& end) {
    if (!buffer.empty()) {
      std::optional<T> v(std::move(buffer.front()));
      buffer.pop_front();
      room.notify_one();
      end = false;
      return v;
    }
    end = senders == 0;
    return std::nullopt;
  }

  static Task<std::optional<T>> recv(std::shared_ptr<ChannelState> s) {
    while (true) {
      WaitTicket ticket;
      {
        std::lock_guard lk(s->m);
        bool end = false;
        std::optional<T> v = s->take(end);
        if (v || end) co_return v;
        ticket = s->arrivals.park();
      }
      co_await wait(std::move(ticket));
    }
  }
};

// The counted sending end shared by both kinds of sender.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  SenderHandle(const SenderHandle& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  SenderHandle(SenderHandle&& o) noexcept = default;
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderHandle() {
    if (s_) s_->drop_sender();
  }

  const std::shared_ptr<ChannelState<T>>& state() const { return s_; }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class ReceiverHandle {
 public:
  explicit ReceiverHandle(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  ReceiverHandle(ReceiverHandle&&) noexcept = default;
  ReceiverHandle& operator=(ReceiverHandle&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReceiverHandle() { release(); }

  const std::shared_ptr<ChannelState<T>>& state() const { return s_; }

 private:
  void release() {
    if (s_) s_->drop_receiver();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // Waits for room; fails with "channel-closed" once the receiver is gone.
  Task<Result<void>> send(T value) const { return send_impl(h_.state(), std::move(value)); }

  // Never waits; the value is moved from only when it was queued.
  TrySend try_send(T&& value) const { return try_push(value); }
  TrySend try_send(const T& value) const {
    T copy(value);
    return try_push(copy);
  }

  // False once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lk(h_.state()->m);
    return !h_.state()->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : h_(std::move(s)) {}

  TrySend try_push(T& value) const {
    auto& s = *h_.state();
    std::lock_guard lk(s.m);
    if (!s.receiver_alive) return TrySend::closed;
    if (s.full()) return TrySend::full;
    s.push(std::move(value));
    return TrySend::ok;
  }

  static Task<Result<void>> send_impl(std::shared_ptr<detail::ChannelState<T>> s, T value) {
    while (true) {
      detail::WaitTicket ticket;
      {
        std::lock_guard lk(s->m);
        if (!s->receiver_alive) co_return fail("channel-closed");
        if (!s->full()) {
          s->push(std::move(value));
          co_return Result<void>{};
        }
        ticket = s->room.park();
      }
      co_await detail::wait(std::move(ticket));
    }
  }

  detail::SenderHandle<T> h_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next value; nullopt once every sender is gone and the buffer is drained.
  // The receiver must outlive the returned task.
  Task<std::optional<T>> recv() { return detail::ChannelState<T>::recv(h_.state()); }

  // Whether recv() would answer without waiting.
  bool ready() const { return h_.state()->ready(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : h_(std::move(s)) {}

  detail::ReceiverHandle<T> h_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(std::max<size_t>(capacity, 1));
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
class UnboundedSender {
 public:
  // Never waits; false once the receiver is gone (the value is dropped).
  bool send(T value) const {
    auto& s = *h_.state();
    std::lock_guard lk(s.m);
    if (!s.receiver_alive) return false;
    s.push(std::move(value));
    return true;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : h_(std::move(s)) {}

  detail::SenderHandle<T> h_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;

  // The receiver must outlive the returned task.
  Task<std::optional<T>> recv() { return detail::ChannelState<T>::recv(h_.state()); }

  // Whether recv() would answer without waiting.
  bool ready() const { return h_.state()->ready(); }

  // Blocks the calling plain thread (never a runtime worker).
  std::optional<T> recv_blocking() {
    auto& s = *h_.state();
    std::unique_lock lk(s.m);
    while (true) {
      bool end = false;
      std::optional<T> v = s.take(end);
      if (v || end) return v;
      s.arrivals_cv.wait(lk);
    }
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> s) : h_(std::move(s)) {}

  detail::ReceiverHandle<T> h_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace quenlo::runtime
