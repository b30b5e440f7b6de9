#pragma once
// The native console object given to extension code: `debug`, `log`, `warn`
// and `error` turn their arguments into texts and hand them to a sink.
//
// A console call never waits: its entry joins a queue that one task on the
// application's runtime forwards to the sink, in call order. Past
// kPendingBound queued entries further entries are dropped and counted; the
// count arrives as one "warn" entry once there is room again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/js/runtime.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

struct JSContext;

namespace quenlo::corvane::js::console {

// One console call: the method name and one text per argument.
struct ConsoleEntry {
  std::string level;
  std::vector<std::string> args;
  bool operator==(const ConsoleEntry&) const = default;
};

// Where console entries go. send() may wait for room; false when the
// receiving end is gone (entries are dropped from then on).
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual Task<bool> send(ConsoleEntry entry) = 0;
};

// A sink over a bounded channel of E, where E is built as E{level, args}.
template <class E>
class ChannelSink final : public ConsoleSink {
 public:
  explicit ChannelSink(::quenlo::runtime::Sender<E> sender) : sender_(std::move(sender)) {}
  Task<bool> send(ConsoleEntry entry) override {
    // Named first: GCC 12 mishandles a temporary built inside a co_await call.
    E value{std::move(entry.level), std::move(entry.args)};
    auto sending = sender_.send(std::move(value));
    Result<void> r = co_await std::move(sending);
    co_return r.has_value();
  }

 private:
  ::quenlo::runtime::Sender<E> sender_;
};

// A sink for an instance loaded before anyone listens to it: entries wait
// until a sink is attached, then go there first, all in call order. Past
// kPendingBound waiting entries further ones are dropped.
class LateSink final : public ConsoleSink {
 public:
  Task<bool> send(ConsoleEntry entry) override;
  // Once: entries go to `target` from now on, the waiting ones first.
  Task<void> attach(std::shared_ptr<ConsoleSink> target);

 private:
  // The waiting entries, sent on under the forwarding lock.
  Task<bool> send_waiting(std::shared_ptr<ConsoleSink> target);

  ::quenlo::runtime::AsyncMutex forwarding_;
  std::mutex m_;
  std::shared_ptr<ConsoleSink> target_;
  std::vector<ConsoleEntry> waiting_;
};

inline constexpr std::size_t kPendingBound = 10000;
// The label before the rendering of an argument that is not a string.
inline constexpr std::string_view kNotStringLabel = "[console-arg-not-a-string] ";

// Installs a new console object holding `sink` (may be null: calls then send
// nothing) as the global property `global_name`. Failure gets the context
// "init-console <global_name>". Runs inside a scoped operation.
Result<void> init(JSContext* ctx, const std::string& global_name, std::shared_ptr<ConsoleSink> sink);

}  // namespace quenlo::corvane::js::console
