/*
 * Passes a byte span to utils::utf8_lossy as a character view, without copying it first.
 */
#include "codec_visitors/visitors.hpp"

#include "utils/strings.hpp"

namespace quenlo::codec_visitors {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utils::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quenlo::codec_visitors
