#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/thread_name.hpp"
#include "runtime/wait.hpp"

namespace quenlo::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<Runtime*> g_current{nullptr};

// Threads for blocking work, started on demand up to a limit; further jobs
// queue. A thread idle for a while leaves.
class BlockingPool {
 public:
  using Job = std::move_only_function<void(bool)>;
  static constexpr std::chrono::seconds keep_alive{10};

  explicit BlockingPool(size_t max_threads) : max_threads_(std::max<size_t>(max_threads, 1)) {}
  ~BlockingPool() { shutdown(); }

  void submit(Job job) {
    std::vector<std::thread> finished;
    bool refused = false;
    {
      std::unique_lock lk(m_);
      finished.swap(finished_);
      if (stopping_) {
        refused = true;
      } else {
        queue_.push_back(std::move(job));
        // Idle threads that were already signalled still count as idle until
        // they take a job, so compare with the queue, not with zero.
        if (queue_.size() <= idle_) {
          cv_.notify_one();
        } else if (threads_.size() < max_threads_) {
          try {
            std::thread t([this] { loop(); });
            auto id = t.get_id();
            threads_.emplace(id, std::move(t));
          } catch (const std::system_error&) {
            // With no thread at all the job could never run: give it back.
            if (threads_.empty()) {
              job = std::move(queue_.back());
              queue_.pop_back();
              refused = true;
            }
          }
        }
      }
    }
    for (auto& t : finished) t.join();
    if (refused) job(false);
  }

  size_t thread_count() const {
    std::lock_guard lk(m_);
    return threads_.size();
  }

  // Queued jobs are refused; running ones finish; every thread is joined.
  void shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> all;
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      dropped.swap(queue_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
      cv_.notify_all();
    }
    for (auto& job : dropped) job(false);
    for (auto& t : all) t.join();
  }

 private:
  void loop() {
    set_thread_name("blocking");
    std::unique_lock lk(m_);
    while (true) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job(true);
        job = nullptr;  // its captures go before the lock is taken again
        lk.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      bool woken = cv_.wait_for(lk, keep_alive, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // Idle too long: leave. Whoever takes the lock next joins this thread.
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
          finished_.push_back(std::move(it->second));
          threads_.erase(it);
        }
        return;
      }
    }
  }

  const size_t max_threads_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
};

// An io_context whose pending handlers can be destroyed before the context
// itself: I/O objects may still be destroyed afterwards.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down() { asio::io_context::shutdown(); }
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(size_t max_blocking) : pool(max_blocking) {}

  std::unique_ptr<IoContext> io;
  std::mutex shutdown_mutex;
  bool shut_down = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool pool;
};

Runtime::Runtime(unsigned workers, size_t max_blocking_threads)
    : impl_(std::make_unique<Impl>(max_blocking_threads)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->io = std::make_unique<IoContext>(static_cast<int>(workers));
  impl_->work.emplace(impl_->io->get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([io = impl_->io.get()] {
      set_thread_name("worker");
      // Handlers of ours do not throw; should a foreign one, keep serving.
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          report_panic(std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // No longer reachable as the current runtime once its context starts going.
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  AbandoningFrames abandoning;
  impl_->io.reset();
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  impl_->work.reset();
  impl_->io->stop();
  for (auto& t : impl_->workers) t.join();
  // Blocking jobs may still post their completions to the io_context, so the
  // pool goes first; then the tasks that are left are destroyed.
  impl_->pool.shutdown();
  AbandoningFrames abandoning;
  impl_->io->shut_down();
}

asio::io_context& Runtime::io() { return *impl_->io; }

size_t Runtime::blocking_thread_count() const { return impl_->pool.thread_count(); }

Runtime& Runtime::current() {
  Runtime* rt = g_current.load();
  if (!rt) {
    static constexpr char text[] = "no asynchronous runtime is set\n";
    std::fwrite(text, 1, sizeof text - 1, stderr);
    std::abort();
  }
  return *rt;
}

void Runtime::set_current(Runtime* runtime) { g_current.store(runtime); }

void Runtime::submit_blocking(std::move_only_function<void(bool)> job) { impl_->pool.submit(std::move(job)); }

void spawn(Task<void> task) {
  asio::co_spawn(Runtime::current().io(), std::move(task), [](std::exception_ptr e) {
    if (e) report_panic(e);
  });
}

namespace detail {

Task<Result<void>> run_blocking(std::move_only_function<void()> job) {
  auto ticket = make_ticket();
  auto ran = std::make_shared<bool>(false);
  // `ran` is written before the wake-up and read after it.
  Runtime::current().submit_blocking([job = std::move(job), ticket, ran](bool run) mutable {
    if (run) {
      job();
      *ran = true;
    }
    job = nullptr;
    notify(ticket);
  });
  co_await wait(ticket, /*cancellable=*/false);  // the job may refer to the caller's frame
  if (!*ran) co_return fail("blocking-pool-unavailable");
  co_return Result<void>{};
}

}  // namespace detail

}  // namespace quenlo::runtime
