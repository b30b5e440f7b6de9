/*
 * Puts a console object on a JavaScript global and carries its calls to a ConsoleSink. emit turns
 * the arguments of a call into an entry and pushes it to the object's Queue, which returns without
 * waiting and forwards entries in order from a spawned task. LateSink is a sink usable before its
 * target exists: it holds entries until attach names one, then passes them on ahead of newer ones.
 * Both hold a bounded number of entries; Queue reports how many it dropped, LateSink drops
 * silently.
 */
#include "corvane/js/console.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include "corvane/js/scope.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::corvane::js::console {

namespace {

// Entries waiting for the sink, forwarded by at most one task at a time.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  explicit Queue(std::shared_ptr<ConsoleSink> sink) : sink_(std::move(sink)) {}

  void push(ConsoleEntry entry) {
    bool start = false;
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      if (entries_.size() >= kPendingBound) {
        ++dropped_;
        return;
      }
      // Puts the notice where the gap is: after three drops, the next push that finds room adds
      // "console-entries-dropped count=3" and then its own entry. The queue can so reach one entry
      // above kPendingBound.
      flush_dropped();
      entries_.push_back(std::move(entry));
      // Set under the same lock under which forward clears it, so an entry is either seen by the
      // running task or starts a new one.
      if (!running_) start = running_ = true;
    }
    // Outside the lock, which forward takes itself. The task shares ownership of the queue, so
    // waiting entries still go out after the console object is finalized.
    if (start) ::quenlo::runtime::spawn(forward(shared_from_this()));
  }

 private:
  // Call with m_ held.
  void flush_dropped() {
    if (dropped_ == 0) return;
    entries_.push_back({"warn", {"console-entries-dropped count=" + std::to_string(dropped_)}});
    dropped_ = 0;
  }

  static Task<void> forward(std::shared_ptr<Queue> q) {
    while (true) {
      std::optional<ConsoleEntry> next;
      {
        std::lock_guard lk(q->m_);
        // Covers drops that no later push came to report; the notice added here is the next entry
        // sent.
        if (q->entries_.empty()) q->flush_dropped();
        if (q->entries_.empty()) {
          q->running_ = false;
          co_return;
        }
        next.emplace(std::move(q->entries_.front()));
        q->entries_.pop_front();
      }
      // Sent with m_ released, so scripts can go on pushing while the sink waits.
      bool sent = co_await q->sink_->send(std::move(*next));
      if (!sent) {
        std::lock_guard lk(q->m_);
        // A refusal is final: the waiting entries are discarded and later pushes return at once.
        q->closed_ = true;
        q->entries_.clear();
        q->running_ = false;
        co_return;
      }
    }
  }

  std::shared_ptr<ConsoleSink> sink_;
  std::mutex m_;
  std::deque<ConsoleEntry> entries_;
  uint64_t dropped_ = 0;
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace

Task<bool> LateSink::send(ConsoleEntry entry) {
  std::shared_ptr<ConsoleSink> target;
  {
    std::lock_guard lk(m_);
    if (!target_) {
      // The answer is true even when there is no room and the entry is lost, because false would
      // make a Queue close for good.
      if (waiting_.size() < kPendingBound) waiting_.push_back(std::move(entry));
      co_return true;
    }
    target = target_;
  }
  ::quenlo::runtime::AsyncMutex::Guard guard = co_await forwarding_.lock();
  // This call may get forwarding_ before attach does, so it sends the held entries first to keep
  // the order.
  bool earlier = co_await send_waiting(target);
  if (!earlier) co_return false;
  co_return co_await target->send(std::move(entry));
}

Task<void> LateSink::attach(std::shared_ptr<ConsoleSink> target) {
  {
    std::lock_guard lk(m_);
    // Set before the held entries are sent: from here on send adds nothing to waiting_, so one
    // swap takes them all.
    target_ = target;
  }
  ::quenlo::runtime::AsyncMutex::Guard guard = co_await forwarding_.lock();
  bool sent = co_await send_waiting(std::move(target));
  (void)sent;
}

Task<bool> LateSink::send_waiting(std::shared_ptr<ConsoleSink> target) {
  std::vector<ConsoleEntry> waiting;
  {
    std::lock_guard lk(m_);
    // Both callers hold forwarding_, so the second one finds the list empty only after the first
    // has finished sending.
    waiting.swap(waiting_);
  }
  for (ConsoleEntry& entry : waiting) {
    bool sent = co_await target->send(std::move(entry));
    // The rest of the batch is discarded with it.
    if (!sent) co_return false;
  }
  co_return true;
}

namespace {

// What a console object holds.
struct State {
  std::shared_ptr<Queue> queue;  // null without a sink
};

JSClassID g_class_id = 0;
std::once_flag g_class_once;

void finalize(JSRuntime*, JSValueConst v) { delete static_cast<State*>(JS_GetOpaque(v, g_class_id)); }

const JSClassDef kClass = {"Console", &finalize, nullptr, nullptr, nullptr};

constexpr const char* kLevels[] = {"debug", "log", "warn", "error"};

JSValue emit(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
  auto* state = static_cast<State*>(JS_GetOpaque(this_val, g_class_id));
  // Null when the method is called on something else, as in "const f = console.log; f()". The
  // message is passed through "%s" so that a percent sign in it is not read as a format.
  if (!state) {
    std::string text = conversion_error(ctx, this_val, "Console").message();
    return JS_ThrowTypeError(ctx, "%s", text.c_str());
  }
  ConsoleEntry entry{kLevels[magic], {}};
  entry.args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (JS_IsString(argv[i])) {
      auto text = to_utf8(ctx, argv[i]);
      if (!text) return JS_UNDEFINED;  // not UTF-8: the whole call is dropped
      entry.args.push_back(std::move(*text));
    } else {
      entry.args.push_back(std::string(kNotStringLabel) + render_value(ctx, argv[i]));
    }
  }
  if (state->queue) state->queue->push(std::move(entry));
  return JS_UNDEFINED;
}

// The class and its prototype, made once per runtime and context.
bool ensure_class(JSContext* ctx) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  // The id is made once per process, the class is registered per runtime and the prototype set per
  // context, so each has its own check.
  std::call_once(g_class_once, [rt] { JS_NewClassID(rt, &g_class_id); });
  if (!JS_IsRegisteredClass(rt, g_class_id) && JS_NewClass(rt, g_class_id, &kClass) < 0) return false;
  Value existing(ctx, JS_GetClassProto(ctx, g_class_id));
  if (JS_IsObject(existing.get())) {
    // Only ours has the methods; the engine's default is a plain object.
    Value probe(ctx, JS_GetPropertyStr(ctx, existing.get(), "log"));
    if (JS_IsFunction(ctx, probe.get())) return true;
  }
  Value proto(ctx, JS_NewObject(ctx));
  if (proto.is_exception()) return false;
  for (int i = 0; i < 4; ++i) {
    // One C function serves all four methods; i comes back to emit as magic, so 2 gives "warn".
    JSValue fn = JS_NewCFunctionMagic(ctx, &emit, kLevels[i], 0, JS_CFUNC_generic_magic, i);
    if (JS_IsException(fn)) return false;
    // The engine takes over fn even when this fails, so it is not freed here.
    if (JS_DefinePropertyValueStr(ctx, proto.get(), kLevels[i], fn, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0)
      return false;
  }
  JS_SetClassProto(ctx, g_class_id, proto.release());
  return true;
}

}  // namespace

Result<void> init(JSContext* ctx, const std::string& global_name, std::shared_ptr<ConsoleSink> sink) {
  auto failed = [&](Error e) { return std::unexpected(std::move(e).context("init-console " + global_name)); };
  // Has to come first: the new object takes its methods from the prototype set here.
  if (!ensure_class(ctx)) return failed(exception_error());
  Value obj(ctx, JS_NewObjectClass(ctx, g_class_id));
  if (obj.is_exception()) return failed(exception_error());
  auto* state = new State{sink ? std::make_shared<Queue>(std::move(sink)) : nullptr};
  // From here finalize owns the state, also when setting the global fails below.
  JS_SetOpaque(obj.get(), state);
  Value global(ctx, JS_GetGlobalObject(ctx));
  if (JS_SetPropertyStr(ctx, global.get(), global_name.c_str(), obj.release()) < 0) return failed(exception_error());
  return {};
}

}  // namespace quenlo::corvane::js::console
