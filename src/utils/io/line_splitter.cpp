#include "utils/io/line_splitter.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/strings.hpp"

namespace quenlo::utils::io {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

char other_half(char terminator) { return terminator == kCr ? kLf : kCr; }

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  while (n--)
    if (static_cast<unsigned char>(*p++) & 0x80) return false;
  return true;
}

std::string to_text(std::string bytes) {
  if (is_ascii(bytes) || is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t find_line_end(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCr);
  const __m128i lf = _mm_set1_epi8(kLf);
  const auto mask_at = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
  };
  // Four vectors per round: lines in media tools' output are mostly short,
  // but long runs without a terminator are common in verbose logs.
  for (; i + 64 <= n; i += 64) {
    const unsigned m0 = mask_at(i), m1 = mask_at(i + 16), m2 = mask_at(i + 32), m3 = mask_at(i + 48);
    if ((m0 | m1 | m2 | m3) == 0) continue;
    if (m0) return i + __builtin_ctz(m0);
    if (m1) return i + 16 + __builtin_ctz(m1);
    if (m2) return i + 32 + __builtin_ctz(m2);
    return i + 48 + __builtin_ctz(m3);
  }
  for (; i + 16 <= n; i += 16)
    if (const unsigned m = mask_at(i)) return i + __builtin_ctz(m);
#endif
  for (; i < n; ++i)
    if (p[i] == kCr || p[i] == kLf) return i;
  return std::string_view::npos;
}

LineSplitter::LineSplitter(std::size_t read_buffer_size, std::size_t max_line_bytes)
    : buffer_size_(read_buffer_size),
      max_line_(max_line_bytes),
      buffer_(std::make_unique<char[]>(read_buffer_size)) {
  assert(read_buffer_size > 0 && max_line_bytes >= 4);
}

std::optional<std::string> LineSplitter::next() {
  for (;;) {
    if (line_.size() > max_line_) return cut_piece();
    if (complete_) {
      complete_ = false;
      return take_line();
    }
    if (held_) {
      if (pos_ == end_ && !eof_) return std::nullopt;  // the next read decides
      if (pos_ < end_ && buffer_[pos_] == other_half(held_)) ++pos_;
      held_ = 0;
      complete_ = true;
      continue;
    }
    if (pos_ == end_) {
      if (eof_ && !line_.empty()) {
        complete_ = true;
        continue;
      }
      return std::nullopt;
    }
    const std::string_view unread(buffer_.get() + pos_, end_ - pos_);
    const std::size_t g = find_line_end(unread);
    if (g == std::string_view::npos) {
      line_.append(unread);
      pos_ = end_;
      continue;
    }
    line_.append(unread.substr(0, g));
    const char terminator = unread[g];
    pos_ += g + 1;
    if (pos_ == end_) {
      held_ = terminator;
      continue;
    }
    if (buffer_[pos_] == other_half(terminator)) ++pos_;
    complete_ = true;
  }
}

std::span<char> LineSplitter::read_space() {
  assert(pos_ == end_ && !eof_);
  pos_ = end_ = 0;
  return {buffer_.get(), buffer_size_};
}

void LineSplitter::commit(std::size_t n) {
  assert(n > 0 && n <= buffer_size_);
  pos_ = 0;
  end_ = n;
}

void LineSplitter::end_of_input() { eof_ = true; }

std::string LineSplitter::take_line() {
  std::string bytes = std::move(line_);
  line_.clear();
  return to_text(std::move(bytes));
}

// Cuts at most max_line_ bytes off the front, never inside a UTF-8 sequence.
// At least one byte stays, so the cut never invents an empty line.
std::string LineSplitter::cut_piece() {
  std::size_t cut = max_line_;
  for (int back = 0; back < 3 && is_continuation(line_[cut]); ++back) --cut;
  if (is_continuation(line_[cut])) cut = max_line_;  // not UTF-8 here anyway
  std::string piece(line_, 0, cut);
  line_.erase(0, cut);
  return to_text(std::move(piece));
}

}  // namespace quenlo::utils::io
