/*
 * Two loops of one shape, for validation and for downloads, carry snapshots from a running
 * operation to the UI. Each receives a snapshot, checks the stop flag, then either emits the
 * snapshot as a status or drops it and pauses. A loop that waits on an open but silent channel
 * does not notice the flag until something arrives or the channel closes.
 */
#include "features/bootstrap/forwarder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "features/bootstrap/bootstrapper.hpp"

namespace quenlo::features::bootstrap::forwarder {
namespace {

runtime::Task<void> pause(std::chrono::milliseconds length) {
  // The timer uses the executor of the awaiting coroutine, so the wait suspends this task without
  // blocking a thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

runtime::Task<void> forward_validation(Bootrstrapper bootstrapper, bool show, bool is_after_downloading,
                                       std::shared_ptr<const std::atomic<bool>> stop,
                                       runtime::Receiver<ValidationStatuses> receiver) {
  while (true) {
    std::optional<ValidationStatuses> snapshot = co_await receiver.recv();
    // A snapshot received after the flag was set is discarded. A caller that wants the last one
    // shown must leave the flag unset until the loop has ended.
    if (!snapshot || stop->load()) break;
    if (show) {
      const Status status = status::DepsValidation{.is_after_downloading = is_after_downloading,
                                                   .statuses = std::move(*snapshot)};
      bootstrapper.emit_state(status, false);
    } else {
      // Bounds the rate of receiving: with a pause of 200 ms, at most five snapshots a second are
      // taken.
      co_await pause(bootstrapper.forward_pause());
    }
  }
}

runtime::Task<void> forward_download(Bootrstrapper bootstrapper, bool show,
                                     std::shared_ptr<const std::atomic<bool>> stop,
                                     runtime::Receiver<DownloaderStatuses> receiver) {
  while (true) {
    std::optional<DownloaderStatuses> snapshot = co_await receiver.recv();
    if (!snapshot || stop->load()) break;
    if (show) {
      const Status status = status::DepsDownloading{.statuses = std::move(*snapshot)};
      bootstrapper.emit_state(status, false);
    } else {
      co_await pause(bootstrapper.forward_pause());
    }
  }
}

}  // namespace quenlo::features::bootstrap::forwarder
