/*
 * Turns the text of ffmpeg's showinfo filter into a list of frames. The text is cut into lines,
 * each line that mentions a duration into blank-separated tokens, and the key and value pairs
 * among them into one frame. A line with a missing or malformed part is dropped without an error,
 * so text with no usable line gives an empty list.
 */
#include "service/ffmpeg/gif_showinfo_parser.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "service/ffmpeg/ffmpeg.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::ffmpeg::gif_showinfo_parser {
namespace {

// A decimal number with an optional leading "+", the whole text.
template <class T>
std::optional<T> number(std::string_view text) {
  text = utils::trim_unicode_whitespace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // std::from_chars accepts a minus for floats, so signs are refused here: "-1.5" and "+-1.5" both
  // give none, while "+1.5" has already lost its plus.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters fail the whole number: "12abc" is none, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\v\f", at);
    if (at == std::string_view::npos) break;
    // The last token has no blank after it; the search then gives npos, which std::min turns into
    // the line's end.
    const std::size_t end = std::min(line.find_first_of(" \t\v\f", at), line.size());
    tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  return tokens;
}

std::optional<FfmpegGifFrame> frame_of(std::string_view line) {
  const std::vector<std::string_view> tokens = tokens_of(line);
  std::optional<std::uint64_t> index;
  std::optional<float> duration;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  std::size_t next = 0;
  // Stops once all three are known, so later tokens cannot change them. Until then a repeated key
  // replaces the earlier value, even with none if it does not parse.
  while (next < tokens.size() && !(index && duration && size)) {
    const std::string_view token = tokens[next++];
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, colon + 1);
    std::string_view value = token.substr(colon + 1);
    // The value may be padded away from its key: "n:   7" arrives as "n:" and "7", so the next
    // token is taken; "n:7" carries its own.
    if (value.empty()) {
      if (next == tokens.size()) break;
      value = tokens[next++];
    }
    if (key == "n:") {
      index = number<std::uint64_t>(value);
    } else if (key == "duration_time:") {
      duration = number<float>(value);
    } else if (key == "s:") {
      const std::string_view trimmed = utils::trim_unicode_whitespace(value);
      const std::size_t x = trimmed.find('x');
      size.reset();
      // Exactly one "x" is allowed: "320x240" gives width 320 and height 240, "1x2x3" gives no
      // size.
      if (x != std::string_view::npos && trimmed.find('x', x + 1) == std::string_view::npos) {
        const auto width = number<std::uint64_t>(trimmed.substr(0, x));
        const auto height = number<std::uint64_t>(trimmed.substr(x + 1));
        if (width && height) size.emplace(*width, *height);
      }
    }
  }
  if (!index || !duration || !size) return std::nullopt;
  return FfmpegGifFrame{.index = *index, .durationSeconds = *duration, .width = size->first, .height = size->second};
}

}  // namespace

std::vector<FfmpegGifFrame> parse(std::string_view text) {
  // Keyed by frame number, so the copy below comes out sorted whatever the order of the lines.
  std::map<std::uint64_t, FfmpegGifFrame> frames;
  for (const std::string& line : split_lines(text)) {
    if (line.find("duration_time") == std::string::npos) continue;
    if (auto frame = frame_of(line)) frames.insert_or_assign(frame->index, *frame);
  }
  std::vector<FfmpegGifFrame> out;
  out.reserve(frames.size());
  for (auto& [index, frame] : frames) out.push_back(frame);
  return out;
}

}  // namespace quenlo::service::ffmpeg::gif_showinfo_parser
