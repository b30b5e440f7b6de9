#pragma once
// A small ZIP writer for the archive tests: the methods the system tools do
// not write (XZ, Zstandard) and the archives no honest tool makes (another
// central-directory order, wrong CRCs and sizes, ZIP64 records, any name).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::test_support {

struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data, std::uint16_t entry_method = 0)
      : name(std::move(entry_name)), data(std::move(entry_data)), method(entry_method) {}

  std::string name;
  std::string data;
  // 0 stored, 8 Deflate, 12 BZIP2, 14 LZMA (without end marker), 93 Zstandard, 95 XZ
  std::uint16_t method = 0;
  std::uint16_t host = 3;    // the upper byte of version-made-by: 3 Unix, 0 MS-DOS
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc32;                 // instead of the data's
  std::optional<std::uint64_t> uncompressed_size;     // instead of the data's
  std::optional<std::size_t> keep_compressed_bytes;   // cuts the stored stream short
  bool zip64 = false;  // sizes and offset in a ZIP64 extra field
  // The method written in the headers, when the data is stored as it is.
  std::optional<std::uint16_t> declared_method;
};

struct ZipLayout {
  // The central directory's order as indices into the entries; empty: as written.
  std::vector<std::size_t> central_order;
  // Ends with a ZIP64 end record and locator.
  bool zip64_end = false;
};

// `entry` changed by `change`, for tables of cases.
template <class F>
ZipEntry with(ZipEntry entry, F change) {
  change(entry);
  return entry;
}

// An entry whose data is already compressed by `method` from `original`.
ZipEntry precompressed(std::string name, std::string packed, std::uint16_t method, std::string_view original);

// `size` bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// The bytes of `data` compressed by `method`.
std::string compress(std::uint16_t method, std::string_view data);

// The bytes of `data` as an XZ stream (method 95) or a Zstandard frame (93)
// whose header names a window of 2^window_log bytes, more than the data needs.
std::string compress_with_window(std::uint16_t method, std::string_view data, unsigned window_log);

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

}  // namespace quenlo::test_support
