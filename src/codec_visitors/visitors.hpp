#pragma once
// Readers of the variant identifiers of the enumerations that travel as JSON,
// for callers that hold the identifier itself rather than a JSON value: the
// variant's text (exact bytes, no folding, no trimming), the same text as a
// byte string, or the variant's index. An enumeration is described once with
// `codec::enumeration<E>`; these readers go through the codec's own reading
// of that description, so names, indexes and messages are the codec's.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error/error.hpp"

namespace quenlo::codec_visitors {

// The text with each invalid UTF-8 sequence (its maximal invalid prefix)
// replaced by one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

namespace detail {
// A one-value tree read as E, as an in-memory JSON value would be.
template <class E>
Result<E> read_identifier(codec::Kind kind, std::string_view text, std::uint64_t index) {
  codec::Document doc(codec::Source::JsonValue);
  codec::Value& v = doc.add(kind);
  v.text = text;
  v.u = index;
  doc.set_root(&v);
  return codec::read<E>(doc);
}
}  // namespace detail

template <class E>
Result<E> visit_str(std::string_view text) {
  return detail::read_identifier<E>(codec::Kind::String, text, 0);
}
// Unknown bytes are named in the message as text, invalid UTF-8 replaced;
// names are valid UTF-8, so a replaced text never matches one.
template <class E>
Result<E> visit_bytes(std::span<const std::uint8_t> bytes) {
  return visit_str<E>(utf8_lossy(bytes));
}
template <class E>
Result<E> visit_u64(std::uint64_t index) {
  return detail::read_identifier<E>(codec::Kind::UInt, {}, index);
}

template <class E>
Result<std::size_t> index_of(Result<E> variant) {
  return static_cast<std::size_t>(TRY(std::move(variant)));
}

}  // namespace quenlo::codec_visitors

// The three readers of one enumeration `E`, giving the variant's index.
#define QUENLO_VARIANT_VISITORS(E)                                                              \
  inline ::quenlo::Result<std::size_t> visit_str(std::string_view text) {                       \
    return ::quenlo::codec_visitors::index_of(::quenlo::codec_visitors::visit_str<E>(text));    \
  }                                                                                             \
  inline ::quenlo::Result<std::size_t> visit_bytes(std::span<const std::uint8_t> bytes) {       \
    return ::quenlo::codec_visitors::index_of(::quenlo::codec_visitors::visit_bytes<E>(bytes)); \
  }                                                                                             \
  inline ::quenlo::Result<std::size_t> visit_u64(std::uint64_t index) {                         \
    return ::quenlo::codec_visitors::index_of(::quenlo::codec_visitors::visit_u64<E>(index));   \
  }

// The shared enumerations, each in variant order (the index).
namespace quenlo::codec_visitors {

// `features::mf::MediaType`.
namespace media_type {
enum class Variant : std::uint8_t { video, image, gif, pdf };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("video", "image", "gif", "pdf"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace media_type

// The job's state in the engine; the only capitalised texts.
namespace job_status {
enum class Variant : std::uint8_t { Queued, Pending, Running, Completed, Error };
inline auto describe(codec::of<Variant>) {
  return codec::enumeration<Variant>("Queued", "Pending", "Running", "Completed", "Error");
}
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace job_status

// The `status` of a media file in analytics events.
namespace status_success_error_idle_progress {
enum class Variant : std::uint8_t { success, error, idle, progress };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("success", "error", "idle", "progress"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace status_success_error_idle_progress

// The recorded outcome of a call into an extension.
namespace invocation_outcome {
enum class Variant : std::uint8_t { success, error };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("success", "error"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace invocation_outcome

// The variant names of a job's progress.
namespace progress_kind {
enum class Variant : std::uint8_t { indeterminate, determinate };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("indeterminate", "determinate"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace progress_kind

// `event_type` of the analytics window event.
namespace window_event_kind {
enum class Variant : std::uint8_t { destroyed, focus_gained, focus_lost };
inline auto describe(codec::of<Variant>) {
  return codec::enumeration<Variant>("destroyed", "focus_gained", "focus_lost");
}
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace window_event_kind

// A stored publisher link of the extension store.
namespace verification_status {
enum class Variant : std::uint8_t { verified, unknown };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("verified", "unknown"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace verification_status

// The format of an extension variable.
namespace variable_format {
enum class Variant : std::uint8_t { string };
inline auto describe(codec::of<Variant>) { return codec::enumeration<Variant>("string"); }
QUENLO_VARIANT_VISITORS(Variant)
}  // namespace variable_format

}  // namespace quenlo::codec_visitors
