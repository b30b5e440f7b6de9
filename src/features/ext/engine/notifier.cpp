#include "features/ext/engine/notifier.hpp"

#include "runtime/runtime.hpp"

namespace quenlo::features::ext::engine::notifier {

namespace {
runtime::Task<void> send(runtime::Sender<std::uint8_t> sender, std::uint8_t byte) {
  // A closed channel is not worth a report: nobody is left to tell.
  (void)co_await sender.send(byte);
}
}  // namespace

void notify(const runtime::Sender<std::uint8_t>& sender, std::uint8_t byte) { runtime::spawn(send(sender, byte)); }

}  // namespace quenlo::features::ext::engine::notifier
