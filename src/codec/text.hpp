#pragma once
// Number spellings shared by the readers and the writer, as the strict reader
// prints and reads them. String escapes and UTF-8 are the text toolkit's
// (utils/strings.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "utils/strings.hpp"

namespace quenlo::codec {

// Shortest text that reads back to the same value, laid out as JSON writers
// of the reference reader do ("2.0", "1e30", "1.5e-7", "33.333332").
// Not-finite values have no JSON form; callers write null.
std::string format_f32(float v);
std::string format_f64(double v);
// A double as it appears in TOML messages: shortest digits in plain decimal
// notation, with ".0" added to whole numbers.
std::string display_f64(double v);
// A number in JSON syntax as the nearest double, independent of the locale.
// Nothing when its magnitude is beyond the double range; a value too close
// to zero reads as a zero of its sign.
std::optional<double> parse_f64(std::string_view text);

// The toolkit's routines under the names the readers use.
using utils::append_utf8;
inline bool valid_utf8(std::string_view s) noexcept { return utils::is_valid_utf8(s); }

}  // namespace quenlo::codec
