/*
 * Compresses test files with Brotli and keeps the streams in a map, from which index() builds the
 * entry and page lists that table() hands out. Ready-made streams take the same path without being
 * compressed again.
 */
#include "shell/context/asset_tables.hpp"

#include <brotli/encode.h>

#include <stdexcept>

namespace quenlo::test {

std::vector<std::uint8_t> brotli(std::string_view data, int quality) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the stream's length, to which the
  // buffer is then cut.
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

TestAssets::TestAssets(const Files& files) {
  for (const auto& [key, data] : files) streams_.emplace(key, brotli(data));
  index();
}

TestAssets TestAssets::of_streams(std::map<std::string, std::vector<std::uint8_t>> streams) {
  TestAssets t;
  t.streams_ = std::move(streams);
  t.index();
  return t;
}

// Appends without clearing, so it runs once per object, after streams_ is filled.
void TestAssets::index() {
  // The map keeps byte order, which the table's look-up relies on.
  for (const auto& [key, stream] : streams_) {
    entries_.push_back({key, stream});
    if (key.ends_with(".html")) pages_.push_back({key, {}});
  }
}

shell::context::EmbeddedAssetTable TestAssets::table() const { return {entries_, {}, pages_}; }

}  // namespace quenlo::test
