#pragma once
// The web UI's files as the program carries them: one Brotli stream per file
// in constant data, looked up by exact key and decoded on every request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context/policy.hpp"

namespace quenlo::shell::context {

// What the shell asks of an asset source, in this order.
class Assets {
 public:
  virtual ~Assets() = default;
  // Runs once when the application starts.
  virtual void prepare() const = 0;
  // The contents stored under exactly `key` (with its leading "/"), in a
  // buffer of the caller's; nothing when absent or not decodable.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every entry as stored: (key, compressed bytes), both borrowed.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const = 0;
  // The policy hashes that apply to the page `key`.
  virtual std::vector<CspHashSource> csp_hashes(std::string_view key) const = 0;
  // Runs when the application has stopped using the source.
  virtual void release() const = 0;
};

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stream;
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHashSource> hashes;
};

// No asset decodes to more than this: a stream that would is taken as damaged.
inline constexpr std::size_t kMaxDecodedAssetSize = 64 * 1024 * 1024;

// The generated table: constant data referenced in place. `entries` and
// `pages` are sorted by key in byte order.
class EmbeddedAssetTable final : public Assets {
 public:
  constexpr EmbeddedAssetTable(std::span<const AssetEntry> entries, std::span<const CspHashSource> global_hashes,
                               std::span<const PageHashes> pages)
      : entries_(entries), global_hashes_(global_hashes), pages_(pages) {}

  void prepare() const override {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override;
  // The global list in its order, then the page's own list.
  std::vector<CspHashSource> csp_hashes(std::string_view key) const override;
  void release() const override {}

  std::span<const CspHashSource> global_hashes() const { return global_hashes_; }
  std::span<const PageHashes> pages() const { return pages_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const CspHashSource> global_hashes_;
  std::span<const PageHashes> pages_;
};

// One Brotli stream decoded into a new buffer whose first capacity is the
// stream's length; nothing when it is malformed, ends early or would decode
// to more than `limit` bytes (the buffer never grows past `limit`).
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream,
                                                       std::size_t limit = kMaxDecodedAssetSize);

}  // namespace quenlo::shell::context
