/*
 * Finds assets by binary search in constant tables and decompresses the one found into a fresh
 * buffer. get goes from key to entry to decode_brotli, while csp_hashes runs the same search over
 * the page table. entries and csp_hashes hand out views, so the bytes and hash texts behind them
 * stay in the table's data.
 */
#include "shell/context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace quenlo::shell::context {
namespace {

// Relies on items being sorted by key_of in string_view order; otherwise a present key can look
// absent. lower_bound stops at the first key not less than the wanted one, so the equality test
// tells a hit from a mere neighbour. The pointer returned leads into the table itself.
template <class T, class Key>
const T* find_sorted(std::span<const T> items, std::string_view key, Key key_of) {
  const auto it = std::lower_bound(items.begin(), items.end(), key,
                                   [&](const T& item, std::string_view k) { return key_of(item) < k; });
  return it != items.end() && key_of(*it) == key ? &*it : nullptr;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream, std::size_t limit) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // At least one byte where limit allows it, because doubling zero would not grow the buffer. A
  // 100-byte stream that decodes to 350 bytes goes through sizes 100, 200 and 400 and is then cut
  // to 350.
  std::vector<std::uint8_t> out(std::min(std::max<std::size_t>(stream.size(), 1), limit));
  std::size_t in_left = stream.size();
  const std::uint8_t* in = stream.data();
  std::size_t written = 0;
  while (true) {
    std::size_t out_left = out.size() - written;
    // Computed anew on each pass, since growing the buffer may move it; written carries the
    // position across.
    std::uint8_t* next = out.data() + written;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    written = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the stream's end are not part of one stream.
      if (in_left != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() < limit) {
      // Reserved first: resize alone may take more than asked, past the limit.
      const std::size_t grown = std::min(out.size() * 2, limit);
      out.reserve(grown);
      out.resize(grown);
      continue;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // At the limit: the stream may still end without another byte.
      std::uint8_t extra = 0;
      std::size_t extra_left = 1;
      std::uint8_t* extra_next = &extra;
      // Success with extra_left still 1 means the output is exactly limit bytes long; a byte
      // written to extra means it is longer.
      if (BrotliDecoderDecompressStream(state.get(), &in_left, &in, &extra_left, &extra_next, nullptr) !=
              BROTLI_DECODER_RESULT_SUCCESS ||
          extra_left != 1 || in_left != 0)
        return std::nullopt;
      out.resize(written);
      return out;
    }
    // An error, or input that ended before the stream did.
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find_sorted(entries_, key, [](const AssetEntry& e) { return e.key; });
  if (!entry) return std::nullopt;
  return decode_brotli(entry->stream);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssetTable::entries() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.key, e.stream);
  return out;
}

std::vector<CspHashSource> EmbeddedAssetTable::csp_hashes(std::string_view key) const {
  std::vector<CspHashSource> out(global_hashes_.begin(), global_hashes_.end());
  // A page without a record of its own gets just the global hashes.
  if (const PageHashes* page = find_sorted(pages_, key, [](const PageHashes& p) { return p.page; }))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

}  // namespace quenlo::shell::context
