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

constexpr std::size_t kKeptLineRoom = std::size_t{64} << 10;

char other_half(char terminator) { return terminator == kCr ? kLf : kCr; }

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) return false;
    p += 32;
    n -= 32;
  }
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

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Of the 64 bytes at p (or the n < 64 of a tail): bit k of `ends` set when
// p[k] is CR or LF, of `high` when p[k] is not ASCII.
struct Block {
  std::uint64_t ends = 0;
  std::uint64_t high = 0;
};

Block scan_64(const char* p) noexcept {
  Block b;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCr);
  const __m128i lf = _mm_set1_epi8(kLf);
  const auto ends_of = [&](__m128i v) -> std::uint64_t {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
  };
  const auto high_of = [](__m128i v) -> std::uint64_t { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
  // Written out rather than looped: the release build does not unroll, and
  // the four vectors are then worked on one after the other.
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  b.ends = ends_of(v0) | ends_of(v1) << 16 | ends_of(v2) << 32 | ends_of(v3) << 48;
  b.high = high_of(v0) | high_of(v1) << 16 | high_of(v2) << 32 | high_of(v3) << 48;
#else
  for (int k = 0; k < 64; ++k) {
    if (p[k] == kCr || p[k] == kLf) b.ends |= std::uint64_t{1} << k;
    if (static_cast<unsigned char>(p[k]) & 0x80) b.high |= std::uint64_t{1} << k;
  }
#endif
  return b;
}

Block scan_tail(const char* p, std::size_t n) noexcept {
  Block b;
  for (std::size_t k = 0; k < n; ++k) {
    if (p[k] == kCr || p[k] == kLf) b.ends |= std::uint64_t{1} << k;
    if (static_cast<unsigned char>(p[k]) & 0x80) b.high |= std::uint64_t{1} << k;
  }
  return b;
}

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

LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_line_(max_line_bytes) { assert(max_line_bytes >= 4); }

bool LineSplitter::next(std::string& out) {
  std::string_view line;
  if (!next_view(line)) return false;
  out.append(line);
  return true;
}

std::size_t LineSplitter::take_views(std::span<std::string_view> room) {
  drop_shown();
  if (!line_.empty() || held_ || complete_ || room.empty()) return 0;
  const char* p = unread_.data();
  const std::size_t n = unread_.size();
  std::string_view* out = room.data();
  std::string_view* const full = out + room.size();
  std::size_t start = 0;  // of the next line
  // Just past the last byte that is not ASCII in the blocks before this one.
  std::size_t past_high = 0;
  const auto stop = [&](std::size_t taken) {
    unread_.remove_prefix(start);
    return taken;
  };
  for (std::size_t block = 0; block < n; block += 64) {
    const Block b = n - block >= 64 ? scan_64(p + block) : scan_tail(p + block, n - block);
    // Mostly nothing beyond ASCII here nor since the line began: then no
    // line of this block needs the check.
    const bool plain = b.high == 0 && past_high <= start;
    std::uint64_t ends = b.ends;
    while (ends != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(ends));
      const std::size_t g = block + at;
      ends &= ends - 1;
      if (g < start) continue;  // the second half of a pair, taken already
      // A terminator that ends the bytes may be half a pair; a line too
      // long is cut; a line that is not plain ASCII is checked: all for
      // next_view().
      if (g + 1 == n || g - start > max_line_) return stop(static_cast<std::size_t>(out - room.data()));
      if (!plain) {
        const std::uint64_t high_before = at == 0 ? 0 : b.high & (~std::uint64_t{0} >> (64 - at));
        const std::size_t high_end =
            high_before != 0 ? block + 64 - static_cast<std::size_t>(__builtin_clzll(high_before)) : past_high;
        if (high_end > start) return stop(static_cast<std::size_t>(out - room.data()));
      }
      *out++ = std::string_view(p + start, g - start);
      start = p[g + 1] == other_half(p[g]) ? g + 2 : g + 1;
      if (out == full) return stop(room.size());
    }
    if (b.high != 0) past_high = block + 64 - static_cast<std::size_t>(__builtin_clzll(b.high));
  }
  return stop(static_cast<std::size_t>(out - room.data()));
}

std::string_view LineSplitter::text_of(std::string_view bytes) {
  if (is_ascii(bytes) || is_valid_utf8(bytes)) return bytes;
  lossy_ = utf8_lossy(bytes);
  return lossy_;
}

// What the previous view showed of line_ goes only now: the caller may have
// read it until this call.
void LineSplitter::drop_shown() {
  if (shown_ == std::string::npos) {
    // Room that a very long line needed is not kept for the short ones.
    if (line_.capacity() > kKeptLineRoom) {
      line_ = std::string();
    } else {
      line_.clear();
    }
  } else if (shown_ > 0) {
    line_.erase(0, shown_);
  }
  shown_ = 0;
}

bool LineSplitter::next_view(std::string_view& line) {
  drop_shown();
  for (;;) {
    if (line_.size() > max_line_) {
      line = cut_piece();
      return true;
    }
    if (complete_) {
      complete_ = false;
      line = text_of(line_);
      shown_ = std::string::npos;
      return true;
    }
    if (held_) {
      if (unread_.empty() && !eof_) return false;  // the next bytes decide
      if (!unread_.empty() && unread_.front() == other_half(held_)) unread_.remove_prefix(1);
      held_ = 0;
      complete_ = true;
      continue;
    }
    if (unread_.empty()) {
      if (eof_ && !line_.empty()) {
        complete_ = true;
        continue;
      }
      return false;
    }
    const std::size_t g = find_line_end(unread_);
    if (g == std::string_view::npos) {
      line_.append(unread_);
      unread_ = {};
      continue;
    }
    const char terminator = unread_[g];
    // Mostly a line and the byte after its terminator are in these bytes:
    // the line is shown where it lies.
    if (line_.empty() && g <= max_line_ && g + 1 < unread_.size()) {
      const std::string_view bytes = unread_.substr(0, g);
      unread_.remove_prefix(unread_[g + 1] == other_half(terminator) ? g + 2 : g + 1);
      line = text_of(bytes);
      return true;
    }
    line_.append(unread_.substr(0, g));
    unread_.remove_prefix(g + 1);
    if (unread_.empty()) {
      held_ = terminator;
      continue;
    }
    if (unread_.front() == other_half(terminator)) unread_.remove_prefix(1);
    complete_ = true;
  }
}

void LineSplitter::feed(std::string_view bytes) {
  assert(unread_.empty() && !eof_);
  unread_ = bytes;
}

void LineSplitter::end_of_input() { eof_ = true; }

// Cuts at most max_line_ bytes off the front, never inside a UTF-8 sequence.
// At least one byte stays, so the cut never invents an empty line.
std::string_view LineSplitter::cut_piece() {
  std::size_t cut = max_line_;
  for (int back = 0; back < 3 && is_continuation(line_[cut]); ++back) --cut;
  if (is_continuation(line_[cut])) cut = max_line_;  // not UTF-8 here anyway
  shown_ = cut;
  return text_of(std::string_view(line_).substr(0, cut));
}

}  // namespace quenlo::utils::io
