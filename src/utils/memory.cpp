#include "utils/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenlo::utils {
namespace {

constexpr std::chrono::milliseconds kSpacing{200};

// Never destroyed: its thread may still wait on it while the process exits.
struct Trimmer {
  std::mutex mutex;
  std::condition_variable wanted_cv;
  bool wanted = false;
  std::atomic<std::uint64_t> done{0};

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wanted_cv.wait(lock, [this] { return wanted; });
      wanted = false;
      lock.unlock();
      ::malloc_trim(0);
      done.fetch_add(1);
      std::this_thread::sleep_for(kSpacing);
      lock.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* const t = [] {
    auto* made = new Trimmer;
    // Signals go to the threads that expect them, never to this one.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([made] { made->run(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return made;
  }();
  return *t;
}

}  // namespace

void give_back_free_memory() {
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mutex);
    t.wanted = true;
  }
  t.wanted_cv.notify_one();
}

std::uint64_t free_memory_given_back() { return trimmer().done.load(); }

}  // namespace quenlo::utils
