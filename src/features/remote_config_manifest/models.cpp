/*
 * Reads and writes the manifest in its two forms, with the number handling that tells them apart.
 * The field readers ask the input for its source: fetched JSON5 numbers are converted from floats,
 * while stored JSON goes through the codec's strict reading. The record descriptions in the header
 * plug these readers into single fields.
 */
#include "features/remote_config_manifest/models.hpp"

#include <cmath>
#include <limits>

namespace quenlo::features::remote_config_manifest {
namespace {

// The fetched manifest is JSON5, whose numbers all read as floats; the stored
// copy is JSON and keeps its integers. The read call tells the readers which.
bool fetched_text(const codec::Input& in) { return in.source() == codec::Source::Json5Text; }

bool is_number(codec::Kind kind) {
  return kind == codec::Kind::Float || kind == codec::Kind::Int || kind == codec::Kind::UInt;
}

double as_double(const codec::Value& v) {
  switch (v.kind) {
    case codec::Kind::Int: return static_cast<double>(v.i);
    case codec::Kind::UInt: return static_cast<double>(v.u);
    default: return v.f;
  }
}

// Truncated toward zero and clamped to T's range; NaN is 0.
template <class T>
T truncate_clamp(double d) {
  // NaN needs its own test because it fails both range comparisons below, and casting it to an
  // integer is undefined.
  if (std::isnan(d)) return 0;
  constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
  // 2^64 and 2^31 are exact doubles; anything at or above them clamps.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  // The bounds are tested before the cast, which is undefined out of range. For int32, 3e9 gives
  // 2147483647 and -2.7 gives -2; for uint64, -1 gives 0.
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hi_exclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(std::trunc(d));
}

template <class T>
Result<T> read_integer(const codec::Input& in) {
  if (fetched_text(in) && is_number(in.kind())) return truncate_clamp<T>(as_double(in.value()));
  return in.as<T>();
}

// Walks arrays and objects in place, at any depth. 5.0 becomes unsigned 5 and -3.0 signed -3,
// while 2.5 and 1e20 stay floats.
void whole_floats_to_integers(nlohmann::json& j) {
  if (j.is_array() || j.is_object()) {
    for (auto& e : j) whole_floats_to_integers(e);
    return;
  }
  if (!j.is_number_float()) return;
  const double d = j.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return;
  // 2^63 and 2^64 are exact doubles.
  constexpr double two63 = 9223372036854775808.0;
  if (d >= -two63 && d < 0) j = static_cast<std::int64_t>(d);
  else if (d >= 0 && d < 2 * two63) j = static_cast<std::uint64_t>(d);
}

}  // namespace

Result<nlohmann::json> read_generic(const codec::Input& in) {
  nlohmann::json value = TRY(in.as<nlohmann::json>());
  // Stored JSON is left alone, so a float kept there as 2.0 is not turned into an integer on
  // rereading.
  if (fetched_text(in)) whole_floats_to_integers(value);
  return value;
}
void write_generic(codec::Writer& w, const nlohmann::json& v) { w.json(v); }

Result<std::uint64_t> read_count(const codec::Input& in) { return read_integer<std::uint64_t>(in); }
void write_count(codec::Writer& w, const std::uint64_t& v) { w.number(v); }
Result<std::int32_t> read_exit_code(const codec::Input& in) { return read_integer<std::int32_t>(in); }
// Widened to 64 bits for the writer's number call; the value is unchanged.
void write_exit_code(codec::Writer& w, const std::int32_t& v) { w.number(static_cast<std::int64_t>(v)); }

Result<RemoteConfigManifest> read_manifest_json5(std::string_view text) {
  return codec::read_json5<RemoteConfigManifest>(text);
}

std::string write_manifest_json(const RemoteConfigManifest& manifest) { return codec::to_json_text(manifest); }

Result<RemoteConfigManifest> read_manifest_json(std::string_view text) {
  return codec::read_json<RemoteConfigManifest>(text);
}

}  // namespace quenlo::features::remote_config_manifest
