#pragma once
// An observer that writes down the events it receives, one line each, and can
// be made slow to deliver Started or short of room for Progress.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "service/archiver/archiver.hpp"

namespace quenlo::test_support {

class RecordingObserver final : public service::archiver::Observer {
 public:
  struct Options {
    // How long delivering Started takes (stands for a busy receiver).
    std::chrono::milliseconds started_delay{0};
    // Progress is offered to a receiver with room for one report that never
    // takes it: every later report is dropped.
    bool progress_jammed = false;
  };

  RecordingObserver() : RecordingObserver(Options{.started_delay = {}, .progress_jammed = false}) {}
  explicit RecordingObserver(Options options) : options_(options) {
    auto [sender, receiver] = runtime::channel<service::archiver::Progress>(1);
    jam_.emplace(std::move(sender));
    jam_receiver_.emplace(std::move(receiver));
  }

  runtime::Task<void> deliver(service::archiver::ArchiverEvent event) override {
    if (std::holds_alternative<service::archiver::Started>(event) && options_.started_delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, options_.started_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    record(event);
  }

  void offer(service::archiver::Progress progress) override {
    if (options_.progress_jammed && jam_->try_send(progress) != runtime::TrySend::ok) return;
    record(progress);
  }

  // "Started 10", "Progress 5/10", "Finished", "Failed <details>".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<service::archiver::Progress> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  void record(const service::archiver::ArchiverEvent& event) {
    std::lock_guard lock(mutex_);
    if (const auto* s = std::get_if<service::archiver::Started>(&event)) {
      lines_.push_back("Started " + std::to_string(s->total_bytes));
    } else if (const auto* p = std::get_if<service::archiver::Progress>(&event)) {
      lines_.push_back("Progress " + std::to_string(p->processed_bytes) + "/" + std::to_string(p->total_bytes));
      progress_.push_back(*p);
    } else if (std::holds_alternative<service::archiver::Finished>(event)) {
      lines_.push_back("Finished");
    } else {
      lines_.push_back("Failed " + std::get<service::archiver::Failed>(event).details);
    }
  }

  Options options_;
  std::optional<runtime::Sender<service::archiver::Progress>> jam_;
  std::optional<runtime::Receiver<service::archiver::Progress>> jam_receiver_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<service::archiver::Progress> progress_;
};

}  // namespace quenlo::test_support
