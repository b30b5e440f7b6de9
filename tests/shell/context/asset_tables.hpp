#pragma once
// Asset tables made by a test: files compressed here and held in memory, with
// ways to damage their streams, beside the generated fixture table.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context/assets.hpp"

namespace quenlo::test {

// One Brotli stream of `data` (the generator's settings by default).
std::vector<std::uint8_t> brotli(std::string_view data, int quality = 11);

// Key -> contents.
using Files = std::map<std::string, std::string>;

class TestAssets {
 public:
  // Each file compressed; an empty hash list for every ".html" key.
  explicit TestAssets(const Files& files);
  // Keys -> streams as given, damaged or not.
  static TestAssets of_streams(std::map<std::string, std::vector<std::uint8_t>> streams);
  TestAssets(const TestAssets&) = delete;
  TestAssets(TestAssets&&) = default;

  // Valid while this object lives.
  shell::context::EmbeddedAssetTable table() const;
  std::vector<std::uint8_t>& stream(const std::string& key) { return streams_.at(key); }

 private:
  TestAssets() = default;
  void index();
  std::map<std::string, std::vector<std::uint8_t>> streams_;
  std::vector<shell::context::AssetEntry> entries_;
  std::vector<shell::context::PageHashes> pages_;
};

// The table the build generates from tests/fixtures/webui.
shell::context::EmbeddedAssetTable fixture_assets();

}  // namespace quenlo::test
