#pragma once
// Readers of the variant identifiers of the enumerations that travel as JSON:
// the variant's text (exact bytes, no folding, no trimming), the same text as
// a byte string, or the variant's index. One table of texts per enumeration,
// in variant order; the index of the match is the variant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::codec_visitors {

using Names = std::span<const std::string_view>;

Result<std::size_t> visit_str(Names names, std::string_view text);
// Unknown bytes are named in the message as text, invalid UTF-8 replaced.
Result<std::size_t> visit_bytes(Names names, std::span<const std::uint8_t> bytes);
Result<std::size_t> visit_u64(std::size_t variant_count, std::uint64_t index);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(Names names);
// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quenlo::codec_visitors

// The three readers of one enumeration, over its `names` table.
#define QUENLO_VARIANT_VISITORS                                                                  \
  inline ::quenlo::Result<std::size_t> visit_str(std::string_view text) {                        \
    return ::quenlo::codec_visitors::visit_str(names, text);                                    \
  }                                                                                              \
  inline ::quenlo::Result<std::size_t> visit_bytes(std::span<const std::uint8_t> bytes) {       \
    return ::quenlo::codec_visitors::visit_bytes(names, bytes);                                 \
  }                                                                                              \
  inline ::quenlo::Result<std::size_t> visit_u64(std::uint64_t index) {                          \
    return ::quenlo::codec_visitors::visit_u64(names.size(), index);                            \
  }

namespace quenlo::codec_visitors {

// `features::mf::MediaType`.
namespace media_type {
inline constexpr std::array<std::string_view, 4> names{"video", "image", "gif", "pdf"};
QUENLO_VARIANT_VISITORS
}  // namespace media_type

// The job's state in the engine; the only capitalised texts.
namespace job_status {
inline constexpr std::array<std::string_view, 5> names{"Queued", "Pending", "Running", "Completed", "Error"};
QUENLO_VARIANT_VISITORS
}  // namespace job_status

// The `status` of a media file in analytics events.
namespace status_success_error_idle_progress {
inline constexpr std::array<std::string_view, 4> names{"success", "error", "idle", "progress"};
QUENLO_VARIANT_VISITORS
}  // namespace status_success_error_idle_progress

// The recorded outcome of a call into an extension.
namespace invocation_outcome {
inline constexpr std::array<std::string_view, 2> names{"success", "error"};
QUENLO_VARIANT_VISITORS
}  // namespace invocation_outcome

// The variant names of a job's progress.
namespace progress_kind {
inline constexpr std::array<std::string_view, 2> names{"indeterminate", "determinate"};
QUENLO_VARIANT_VISITORS
}  // namespace progress_kind

// `event_type` of the analytics window event.
namespace window_event_kind {
inline constexpr std::array<std::string_view, 3> names{"destroyed", "focus_gained", "focus_lost"};
QUENLO_VARIANT_VISITORS
}  // namespace window_event_kind

// A stored publisher link of the extension store.
namespace verification_status {
inline constexpr std::array<std::string_view, 2> names{"verified", "unknown"};
QUENLO_VARIANT_VISITORS
}  // namespace verification_status

// The format of an extension variable.
namespace variable_format {
inline constexpr std::array<std::string_view, 1> names{"string"};
QUENLO_VARIANT_VISITORS
}  // namespace variable_format

}  // namespace quenlo::codec_visitors
