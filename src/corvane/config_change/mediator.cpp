/*
 * Fans configuration-change notices out to subscribers over one channel each. notify copies the
 * mediator into a spawned notify_task, which passes it to deliver; deliver works from a snapshot
 * of the sender list and awaits one send after another, while run_subscriber drains the receiving
 * end of a channel on its own task. The list is shared between mediator copies behind a mutex, and
 * that mutex is not held while a task waits. Nothing is replayed: a channel subscribed after the
 * snapshot misses that notice.
 */
#include "corvane/config_change/mediator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::corvane::config_change {
namespace {

// A std::mutex is never poisoned; locking can still fail at the system level,
// and that failure takes the lock-failure paths.
Error lock_failed(const std::system_error& e) { return Error::msg(fmt::format("lock-failed {}", e.what())); }

}  // namespace

Mediator::Mediator(const shell::App& app) : app_(&app), list_(std::make_shared<List>()) {}

std::shared_ptr<Mediator> Mediator::managed(const shell::App& app) { return app.state().get<Mediator>(); }

void Mediator::subscribe(runtime::Sender<ChangeKind> sender) const {
  try {
    std::lock_guard lock(list_->mutex);
    list_->senders.push_back(std::move(sender));
  } catch (const std::system_error& e) {
    // The sender is dropped with this frame: the subscriber's loop ends at its first wait.
    app_->report_error("config-change-mediator-subscribe-lock-failed", lock_failed(e));
  }
}

Result<std::vector<runtime::Sender<ChangeKind>>> Mediator::senders() const {
  try {
    std::lock_guard lock(list_->mutex);
    // Copied so that deliver can wait on a full channel with the mutex free; otherwise one slow
    // subscriber would block subscribe as well.
    return list_->senders;
  } catch (const std::system_error& e) {
    return fail(lock_failed(e).context("config-change-mediator-get-senders-lock-failed"));
  }
}

runtime::Task<Result<void>> deliver(Mediator mediator, ChangeKind kind) {
  CO_TRY_CTX(std::vector<runtime::Sender<ChangeKind>> senders, mediator.senders(), "mediator-notify");

  std::vector<std::string> failed;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    // Waits while the subscriber has not taken its previous notice.
    Result<void> sent = co_await senders[i].send(kind);
    if (!sent) {
      ignore_error(sent, "the subscriber is named in the failure instead");
      // The number is the position in the list, which stays the same for a subscriber because
      // senders are only appended. If the second of three receivers is gone when LocaleChanged is
      // sent, the entry reads "SendError { subscriber: 1, kind: 5 }" and the third is still sent
      // to.
      failed.push_back(fmt::format("SendError {{ subscriber: {}, kind: {} }}", i, static_cast<unsigned>(kind)));
    }
  }
  if (!failed.empty())
    co_return fail(fmt::format("config-change-mediator-notify-send-failed: [{}]", fmt::join(failed, ", ")));
  co_return Result<void>{};
}

runtime::Task<void> notify_task(Mediator mediator, ChangeKind kind) {
  // Taken before the move below. It refers to the application itself, not into the mediator, so it
  // stays valid afterwards.
  const shell::App& app = mediator.app();
  Result<void> delivered = co_await deliver(std::move(mediator), kind);
  if (!delivered) app.report_error("config-change-mediator-notify-failed", delivered.error());
}

void notify(const Mediator& mediator, ChangeKind kind) noexcept {
  // Copying the mediator or allocating the coroutine frame can throw, and an exception leaving a
  // noexcept function would end the process.
  try {
    mediator.app().spawn(notify_task(mediator, kind));
  } catch (...) {
    // The notifier never sees a failure.
  }
}

runtime::Receiver<ChangeKind> subscribe_channel(const Mediator& mediator) {
  auto [tx, rx] = runtime::channel<ChangeKind>(kSubscriberCapacity);
  mediator.subscribe(std::move(tx));
  // rx is a structured binding, which a return does not move by itself.
  return std::move(rx);
}

runtime::Task<void> run_subscriber(const shell::App& app, runtime::Receiver<ChangeKind> receiver,
                                   Subscriber subscriber) {
  while (true) {
    std::optional<ChangeKind> kind = co_await receiver.recv();
    if (!kind) break;
    if (!subscriber.kinds.contains(*kind)) continue;
    // Awaited inside the loop, so one subscriber's reactions never overlap. While one runs, a
    // single further notice fits in the channel; the delivery after that waits here, and so do the
    // subscribers later in the list.
    Result<void> done = co_await subscriber.react(*kind);
    if (done) continue;
    // Calling an empty std::function throws, so a missing failure_id counts as an empty id.
    std::string id = subscriber.failure_id ? subscriber.failure_id(*kind) : std::string();
    if (id.empty()) ignore_error(done, "a subscriber without a failure id reports its own");
    else app.report_error(id, done.error());
  }
}

void start_subscriber(const Mediator& mediator, Subscriber subscriber) {
  // Subscribed before the loop is spawned, so a notice sent in between waits in the channel.
  runtime::Receiver<ChangeKind> receiver = subscribe_channel(mediator);
  mediator.app().spawn(run_subscriber(mediator.app(), std::move(receiver), std::move(subscriber)));
}

}  // namespace quenlo::corvane::config_change
