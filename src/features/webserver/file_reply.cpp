/*
 * Works out the header values of a file reply: the media type from the file name, HTTP dates in
 * both directions, and the part of the file a Range header asks for. Dates are read by a Cursor
 * that remembers its first failure, so a format is written as a plain run of steps and checked
 * once at the end. Ranges are split at commas and each piece is resolved against the file size.
 * Text that does not read yields no date or the default Range, not an error.
 */
#include "features/webserver/file_reply.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/strings.hpp"

namespace quenlo::features::webserver::file_reply {

namespace {

// {extension, type} from the system's media-types table, read at build time.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
#include "mime_types.inc"
};

// Starts with Sunday because imf_fixdate indexes it by tm_wday, where Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the month as std::tm counts it, January being 0, so one_of's result goes into
// tm_mon unchanged.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text piece by piece; any mismatch leaves it failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && text_.empty(); }
  void literal(std::string_view s) {
    if (ok_ && text_.starts_with(s)) {
      text_.remove_prefix(s.size());
    } else {
      // Failure sticks: later steps read nothing more and number and one_of return 0. Values read
      // are therefore meaningful only once done() has said yes.
      ok_ = false;
    }
  }
  // Exactly `digits` decimal digits (a leading space counts as a zero where
  // `space_pad` allows it, as asctime pads the day).
  int number(size_t digits, bool space_pad = false) {
    if (!ok_ || text_.size() < digits) return fail();
    int value = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text_[i];
      // Skipping the space leaves the value at 0, so " 6" reads as 6. Only the first position may
      // be a space.
      if (c == ' ' && space_pad && i == 0) continue;
      if (c < '0' || c > '9') return fail();
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(digits);
    return value;
  }
  template <size_t N>
  int one_of(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (ok_ && text_.starts_with(names[i])) {
        text_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return fail();
  }

 private:
  int fail() {
    ok_ = false;
    return 0;
  }
  std::string_view text_;
  bool ok_ = true;
};

// `month` counts from 0, the other fields are as written. Second 60 is let through for leap
// seconds. timegm takes the fields as UTC, where mktime would apply the local time zone.
std::optional<std::time_t> to_time(int year, int month, int day, int hour, int minute, int second) {
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

void time_of_day(Cursor& c, int& hour, int& minute, int& second) {
  hour = c.number(2);
  c.literal(":");
  minute = c.number(2);
  c.literal(":");
  second = c.number(2);
}

// "a-b", "a-" or "-n" over a file of `size` bytes; nothing when it does not read.
std::optional<Range> one_range(std::string_view spec, std::uint64_t size) {
  spec = utils::ascii_trim(spec);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto read = [](std::string_view digits, std::uint64_t& out) {
    // from_chars also reports numbers too large for 64 bits, and the check of `end` refuses
    // trailing characters, as in "12x".
    if (digits.empty()) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  Range r;
  r.kind = Range::Kind::Part;
  if (from.empty()) {
    std::uint64_t suffix = 0;
    if (!read(to, suffix)) return std::nullopt;
    // Must come before the subtractions: with size 0, `size - 1` would wrap to the largest 64-bit
    // number.
    if (suffix == 0 || size == 0) return Range{Range::Kind::Unsatisfiable};
    // Of 1000 bytes, "-200" gives 800 to 999; "-2000" asks for more than there is and gives the
    // whole file, 0 to 999.
    r.first = suffix >= size ? 0 : size - suffix;
    r.last = size - 1;
    return r;
  }
  if (!read(from, r.first)) return std::nullopt;
  if (to.empty()) {
    r.last = size == 0 ? 0 : size - 1;
  } else {
    // The order test uses the end as sent, before it is cut to the file. For "1500-2000" of 1000
    // bytes, cutting first would leave 999 below 1500 and make the range look malformed, when it
    // is unsatisfiable.
    if (!read(to, r.last) || r.last < r.first) return std::nullopt;
    if (size > 0 && r.last >= size) r.last = size - 1;
  }
  // Also catches the empty file, where "0-" arrives with first 0 and size 0.
  if (r.first >= size) return Range{Range::Kind::Unsatisfiable};
  return r;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  // Built once, on the first call, and shared after that. emplace keeps the first entry when an
  // extension is listed twice.
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [extension, type] : kMediaTypes) m.emplace(extension, type);
    return m;
  }();
  // Without a "/" rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file and starts no extension: ".profile" gets the general type,
  // while "a.tar.GZ" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = utils::ascii_lower(name.substr(dot + 1));
  const auto it = table.find(extension);
  return it == table.end() ? "application/octet-stream" : std::string(it->second);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    // Each form starts again with its own Cursor, since a failed one stays failed. "Sunday,
    // 06-Nov-94 ..." matches "Sun" here, fails at ", " and falls to the next form.
    Cursor c(text);
    c.one_of(kDays);
    c.literal(", ");
    const int day = c.number(2);
    c.literal(" ");
    const int month = c.one_of(kMonths);
    c.literal(" ");
    const int year = c.number(4);
    c.literal(" ");
    time_of_day(c, hour, minute, second);
    c.literal(" GMT");
    if (c.done()) return to_time(year, month, day, hour, minute, second);
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Cursor c(text);
    c.one_of(kLongDays);
    c.literal(", ");
    const int day = c.number(2);
    c.literal("-");
    const int month = c.one_of(kMonths);
    c.literal("-");
    const int yy = c.number(2);
    c.literal(" ");
    time_of_day(c, hour, minute, second);
    c.literal(" GMT");
    // Two-digit years: those that would lie more than 50 years ahead are past.
    if (c.done()) return to_time(yy < 70 ? 2000 + yy : 1900 + yy, month, day, hour, minute, second);
  }
  {  // Sun Nov  6 08:49:37 1994
    Cursor c(text);
    c.one_of(kDays);
    c.literal(" ");
    const int month = c.one_of(kMonths);
    c.literal(" ");
    // This form pads the day with a space, so a one-digit day still takes two characters.
    const int day = c.number(2, true);
    c.literal(" ");
    time_of_day(c, hour, minute, second);
    c.literal(" ");
    const int year = c.number(4);
    if (c.done()) return to_time(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

std::string imf_fixdate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[40];
  // The names come from the tables above, so the locale cannot change them as it could with
  // strftime. Passing data() to %s needs terminated text, which holds because the views cover
  // whole string literals.
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

Range parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return {};
  std::string_view value = utils::ascii_trim(*header);
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  std::vector<Range> ranges;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string_view spec = value.substr(start, comma == std::string_view::npos ? value.size() - start
                                                                                      : comma - start);
    const std::optional<Range> range = one_range(spec, size);
    // One piece that does not read drops the whole header, even when the others are good; "bytes="
    // alone ends here too, as its single piece is empty.
    if (!range) return {};
    ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counted only after each piece has been read, so "0-1,x" gives the default Range and "0-1,5-6"
  // gives Multiple. The loop stores at least one range before it breaks, so front() has an
  // element.
  if (ranges.size() > 1) return Range{Range::Kind::Multiple};
  return ranges.front();
}

}  // namespace quenlo::features::webserver::file_reply
