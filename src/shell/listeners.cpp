#include "shell/listeners.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/panic.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::shell {
namespace {

// One emitted event, shared by the listeners that hear it and parsed once,
// by the first of them: never on the emitting thread, which a list of
// megabytes would hold up.
struct Delivery {
  std::string name;
  std::optional<std::string> target;
  JsonText text;

  const nlohmann::json& value() const {
    std::call_once(parse_once, [this] {
      parsed = nlohmann::json::parse(text.str(), nullptr, false);
      if (parsed.is_discarded()) parsed = nullptr;
    });
    return parsed;
  }

 private:
  mutable std::once_flag parse_once;
  mutable nlohmann::json parsed;
};

}  // namespace

class ListenerBus::Mailbox {
 public:
  Mailbox(ListenerId id, std::string event, EventListener fn) : id_(id), event_(std::move(event)), fn_(std::move(fn)) {}

  ListenerId id() const { return id_; }
  const std::string& event() const { return event_; }

  void start(std::shared_ptr<Mailbox> self) {
    thread_ = std::thread([self = std::move(self)] { self->loop(); });
    thread_id_ = thread_.get_id();
  }

  void put(std::shared_ptr<const Delivery> delivery) {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(delivery));
    ++queued_;
    cv_.notify_all();
  }
  std::uint64_t queued() {
    std::lock_guard lk(m_);
    return queued_;
  }
  // Waits until the first `count` events were heard (or dropped).
  void wait_heard(std::uint64_t count) {
    if (on_own_thread()) return;
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return heard_ >= count; });
  }
  // The listener hears what was queued so far, then its thread leaves; once
  // this returns it is not called any more. A listener that retires itself
  // hears nothing more.
  void retire() {
    std::uint64_t last;
    {
      std::lock_guard lk(m_);
      last = limit_ = on_own_thread() ? taken_ : queued_;
      stopping_ = true;
      cv_.notify_all();
    }
    wait_heard(last);
  }
  // The same, without waiting; join() waits.
  void stop() {
    std::lock_guard lk(m_);
    stopping_ = true;
    cv_.notify_all();
  }
  bool left() {
    std::lock_guard lk(m_);
    return left_;
  }
  void join() {
    if (!thread_.joinable()) return;
    // A listener that ends the bus cannot wait for itself.
    if (on_own_thread()) thread_.detach();
    else thread_.join();
  }

 private:
  bool on_own_thread() const { return std::this_thread::get_id() == thread_id_; }

  void loop() {
    runtime::set_thread_name("listener");
    std::unique_lock lk(m_);
    while (true) {
      cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() || taken_ >= limit_) break;
      std::shared_ptr<const Delivery> d = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      lk.unlock();
      hear(*d);
      d.reset();
      lk.lock();
      ++heard_;
      cv_.notify_all();
    }
    queue_.clear();
    heard_ = queued_;
    left_ = true;
    cv_.notify_all();
  }

  void hear(const Delivery& d) noexcept {
    try {
      std::optional<std::string_view> target;
      if (d.target) target = *d.target;
      fn_(Event{d.name, d.value(), target, d.text});
    } catch (...) {
      runtime::report_panic(std::current_exception());
    }
  }

  const ListenerId id_;
  const std::string event_;
  const EventListener fn_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const Delivery>> queue_;
  std::uint64_t queued_ = 0;  // put so far
  std::uint64_t taken_ = 0;   // taken from the queue to be heard
  std::uint64_t heard_ = 0;   // heard or dropped
  std::uint64_t limit_ = UINT64_MAX;
  bool stopping_ = false;
  bool left_ = false;
};

ListenerBus::ListenerBus() = default;
ListenerBus::~ListenerBus() { close(); }

std::size_t ListenerBus::count(std::string_view event) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [event](const auto& box) { return box->event() == event; }));
}

ListenerId ListenerBus::add(std::string event, EventListener listener) {
  std::vector<std::shared_ptr<Mailbox>> gone;
  ListenerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    if (closed_) return id;  // never called: nothing is heard any more
    auto box = std::make_shared<Mailbox>(id, std::move(event), std::move(listener));
    box->start(box);
    live_.push_back(std::move(box));
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->left()) {
        gone.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& box : gone) box->join();
  return id;
}

void ListenerBus::remove(ListenerId id) {
  std::shared_ptr<Mailbox> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(live_.begin(), live_.end(), [id](const auto& box) { return box->id() == id; });
    if (it == live_.end()) return;
    removed = *it;
    live_.erase(it);
    retired_.push_back(removed);
  }
  // Outside the bus's lock: what the listener still hears may emit.
  removed->retire();
}

void ListenerBus::publish(std::string_view event, const JsonText& payload, std::optional<std::string_view> target) {
  // Under the bus's lock, so that every listener hears concurrent emitters in one order.
  std::lock_guard lock(mutex_);
  std::shared_ptr<const Delivery> delivery;
  for (const auto& box : live_) {
    if (box->event() != event) continue;
    if (!delivery) {
      auto made = std::make_shared<Delivery>();
      made->name = event;
      if (target) made->target.emplace(*target);
      made->text = payload;
      delivery = std::move(made);
    }
    box->put(delivery);
  }
}

void ListenerBus::flush() {
  std::vector<std::pair<std::shared_ptr<Mailbox>, std::uint64_t>> marks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& box : live_) marks.emplace_back(box, box->queued());
    for (const auto& box : retired_) marks.emplace_back(box, box->queued());
  }
  for (auto& [box, count] : marks) box->wait_heard(count);
}

void ListenerBus::close() {
  std::vector<std::shared_ptr<Mailbox>> boxes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    boxes.swap(live_);
    boxes.insert(boxes.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& box : boxes) box->stop();
  for (auto& box : boxes) box->join();
}

}  // namespace quenlo::shell
