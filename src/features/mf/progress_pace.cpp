#include "features/mf/progress_pace.hpp"

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace quenlo::features::mf {

namespace {

using ext::engine::Job;
using ext::engine::JobStage;

// Running files the pace has seen; beyond this many (files cancelled while
// running leave theirs) it starts over, which costs one early state each.
constexpr std::size_t kMaxRunning = 1024;

void after_on_runtime(ProgressPace::Clock::duration delay, std::function<void()> f) {
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime::Runtime::current().io(), delay);
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code& error) {
    if (!error) f();
  });
}

}  // namespace

struct ProgressPace::State {
  Options options;
  std::function<void()> emit;
  std::mutex mutex;
  std::optional<Clock::time_point> last;
  bool trailing = false;
  // The stage each running file was last seen at.
  std::unordered_map<std::string, JobStage> running;

  // Marks an emission now; the caller emits after letting go of the lock.
  void emitting() { last = options.now(); }
};

ProgressPace::ProgressPace(Options options, std::function<void()> emit) : state_(std::make_shared<State>()) {
  if (!options.after) options.after = after_on_runtime;
  state_->options = std::move(options);
  state_->emit = std::move(emit);
}

ProgressPace::~ProgressPace() = default;

void ProgressPace::emit_now() {
  {
    std::lock_guard lock(state_->mutex);
    state_->emitting();
  }
  state_->emit();
}

void ProgressPace::job_changed(const std::string& id, const std::optional<Job>& job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const auto* running = job ? std::get_if<Job::Running>(&job->state) : nullptr;
  bool tick = false;
  if (running) {
    if (s.running.size() >= kMaxRunning && !s.running.contains(id)) s.running.clear();
    const auto [seen, first] = s.running.try_emplace(id, running->stage);
    tick = !first && seen->second == running->stage;
    seen->second = running->stage;
  } else {
    s.running.erase(id);
  }

  const Clock::time_point now = s.options.now();
  if (!tick || !s.last || now - *s.last >= s.options.interval) {
    s.emitting();
    lock.unlock();
    s.emit();
    return;
  }
  // Held back: one state at the end of the interval carries the newest value.
  if (s.trailing) return;
  s.trailing = true;
  const Clock::duration wait = *s.last + s.options.interval - now;
  std::weak_ptr<State> weak = state_;
  lock.unlock();
  s.options.after(wait, [weak] {
    const std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard held(self->mutex);
      self->trailing = false;
      self->emitting();
    }
    self->emit();
  });
}

}  // namespace quenlo::features::mf
