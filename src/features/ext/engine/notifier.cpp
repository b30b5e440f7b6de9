#include "features/ext/engine/notifier.hpp"

namespace quenlo::features::ext::engine::notifier {

void notify(const runtime::UnboundedSender<std::uint8_t>& sender, std::uint8_t byte) { (void)sender.send(byte); }

}  // namespace quenlo::features::ext::engine::notifier
