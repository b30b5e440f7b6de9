#pragma once
// The pieces of a static file reply: content types, HTTP dates and byte
// ranges, as the server's file replies use them.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::features::webserver::file_reply {

// The first media type that lists the path's extension (ASCII case ignored),
// else "application/octet-stream".
std::string content_type_for(std::string_view path);

// One of the three forms of an HTTP date (IMF-fixdate, RFC 850, asctime),
// in seconds since the epoch; nothing for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(std::time_t t);

// What a Range header asks of a file of `size` bytes.
struct Range {
  enum class Kind {
    Whole,          // no header, another unit, or one that does not read
    Part,           // first..last, inclusive
    Multiple,       // more than one range
    Unsatisfiable,  // no byte of it lies in the file
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
Range parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace quenlo::features::webserver::file_reply
