// Round-trip costs of the runtime's hops, to compare against when they change.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"

namespace rt = quenlo::runtime;

namespace {

// Starts the task on the runtime's io context and parks the calling thread on a future until it
// ends. An exception that leaves the task is rethrown here by get().
template <class T>
T block_on(rt::Runtime& r, rt::Task<T> task) {
  return boost::asio::co_spawn(r.io(), std::move(task), boost::asio::use_future).get();
}

// Takes the sender by value, so it lives in this coroutine's frame and goes away with it. consume
// leaves its loop only once recv yields no value.
rt::Task<void> produce(rt::Sender<int> tx, int64_t n) {
  for (int64_t i = 0; i < n; ++i) (void)co_await tx.send(static_cast<int>(i));
}

rt::Task<int64_t> consume(rt::Receiver<int> rx) {
  int64_t sum = 0;
  while (true) {
    std::optional<int> v = co_await rx.recv();
    if (!v) break;
    sum += *v;
  }
  co_return sum;
}

void BM_BoundedChannel(benchmark::State& state) {
  rt::Runtime r(2);
  rt::Runtime::set_current(&r);
  const int64_t n = 10000;
  for (auto _ : state) {
    auto [tx, rx] = rt::channel<int>(static_cast<size_t>(state.range(0)));
    // The producer has to be started first: block_on holds this thread until the consumer is done.
    rt::spawn(produce(std::move(tx), n));
    benchmark::DoNotOptimize(block_on(r, consume(std::move(rx))));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Wall time is what counts, since this thread mostly sleeps in block_on while other threads do the
// work.
BENCHMARK(BM_BoundedChannel)->Arg(1)->Arg(64)->UseRealTime();

rt::Task<int> blocking_round_trips(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    // Each call is awaited before the next is made, so this adds up single round trips, not
    // parallel throughput.
    auto r = co_await rt::spawn_blocking([i] { return i; });
    sum += r.value_or(0);
  }
  co_return sum;
}

void BM_SpawnBlocking(benchmark::State& state) {
  rt::Runtime r(2);
  rt::Runtime::set_current(&r);
  const int n = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(block_on(r, blocking_round_trips(n)));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnBlocking)->UseRealTime();

rt::Task<int> main_round_trips(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rt::run_on_main_thread([i] { return i; });
    sum += r.value_or(0);
  }
  co_return sum;
}

void BM_RunOnMainThread(benchmark::State& state) {
  rt::Runtime r(2);
  rt::Runtime::set_current(&r);
  const int n = 1000;
  for (auto _ : state) {
    std::thread main_thread;
    std::promise<rt::MainLoop*> ready;
    main_thread = std::thread([&] {
      rt::MainLoop loop;
      ready.set_value(&loop);
      loop.run();
    });
    // Waits until the loop exists. It lives on the other thread's stack, so the pointer is good
    // only until run() returns there.
    rt::MainLoop* loop = ready.get_future().get();
    benchmark::DoNotOptimize(block_on(r, main_round_trips(n)));
    // Must come before join, which waits for run() to return.
    loop->quit(0);
    main_thread.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RunOnMainThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
