#pragma once
// How the app's native listeners hear its events: each listener has a thread
// and a queue of its own, so an emitter only queues (it may hold its own lock
// and never waits for a listener), a listener may emit or call back into the
// emitter, and a slow listener holds up nobody but itself. Every listener
// hears its events in the order they were emitted.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace quenlo::shell {

class ListenerBus {
 public:
  ListenerBus();
  // Calls close().
  ~ListenerBus();
  ListenerBus(const ListenerBus&) = delete;
  ListenerBus& operator=(const ListenerBus&) = delete;

  ListenerId add(std::string event, EventListener listener);
  // The listener hears what was published before, then nothing more: once
  // this returns it is not called any more. A listener that removes itself
  // hears nothing more after its current call.
  void remove(ListenerId id);
  // Queues the event for every listener of its name.
  void publish(std::string_view event, const JsonText& payload, std::optional<std::string_view> target);
  // Waits until every listener has heard what was published before the call
  // (a listener calling it does not wait for itself).
  void flush();
  // How many listeners of `event` are registered.
  std::size_t count(std::string_view event);
  // Lets each listener hear what was published so far, then stops them; later
  // events are heard by nobody. Idempotent. Not from a listener's callback.
  void close();

 private:
  class Mailbox;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Mailbox>> live_;
  // Removed listeners whose thread is still to be joined.
  std::vector<std::shared_ptr<Mailbox>> retired_;
  ListenerId next_ = 1;
  bool closed_ = false;
};

}  // namespace quenlo::shell
