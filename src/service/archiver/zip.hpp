#pragma once
// A ZIP reader over the central directory: entries in the directory's order,
// with the host system and raw attributes that extraction needs. Every offset,
// count and length is checked against the file's size before it is used, so
// nothing outside the file is ever read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::service::archiver::zip {

// What one archive may ask of the reader. The archives read here are the
// packages of executables (an executable, its licences, at most its libraries
// and data): tens to a few hundred MB in a few to a few thousand entries.
// No file over 1 MB under a Debian system's /usr compresses beyond 160:1
// with xz (35:1 with Deflate). Each bound leaves at least three times that.
struct Limits {
  // Entries in the central directory; each one is a file to create.
  std::uint64_t max_entries = 10'000;
  // The central directory, read whole: that many records with long names
  // and extra fields take under 4 MB.
  std::uint64_t max_directory_bytes = std::uint64_t{16} << 20;
  // The uncompressed bytes of all entries together.
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  // Uncompressed bytes per compressed byte, of each entry and of the whole
  // archive against its file size (so entries that share their compressed
  // bytes cannot multiply them). Up to `ratio_floor` bytes any ratio passes.
  std::uint64_t max_ratio = 500;
  std::uint64_t ratio_floor = std::uint64_t{1} << 20;
  // A decoder's history window, allocated whole when it starts: the LZMA and
  // XZ dictionary, the Zstandard window. xz -9 and 7-Zip's best use 64 MiB,
  // zstd --long 128 MiB. Deflate (32 KiB), Deflate64 (64 KiB) and BZIP2
  // (900 kB blocks, under 4 MB of state) are bounded by their formats.
  std::uint64_t max_window_bytes = std::uint64_t{128} << 20;
};

// Carried by the error of an archive that passed a bound of its Limits, so
// that the caller can name the bound with the archive.
struct LimitExceeded {
  std::string bound;                   // "entries", "window-bytes", ...
  std::optional<std::uint64_t> value;  // what the archive asks for, when known
  std::uint64_t limit = 0;
};

struct Entry {
  std::string name;  // the bytes as stored
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;
};

// Decoded data of one entry. A read past the declared size, a CRC-32 or size
// that does not match at the end, a corrupt or truncated stream, an encrypted
// entry or a method not read here fails.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to out.size() bytes; 0 at the end of the entry's data.
  virtual Result<size_t> read(std::span<std::uint8_t> out) = 0;
};

class Archive {
 public:
  // Reads the end record (and the ZIP64 one) and the central directory of the
  // open file `fd`, which the archive keeps open and closes. A directory over
  // the entry or size bound is refused before it is read.
  static Result<Archive> read(int fd, const Limits& limits = {});
  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&&) = delete;
  Archive(const Archive&) = delete;
  ~Archive();

  const std::vector<Entry>& entries() const { return entries_; }
  // The archive file's size in bytes.
  std::uint64_t size() const { return size_; }

  // Checks the entry's local header and that its data lies inside the file.
  Result<void> check(size_t index) const;
  // The same check, then a reader of the entry's decoded data. A decoder
  // whose window passes the bound is refused before it allocates it (LZMA),
  // or at the first read that reaches the stream's header (XZ, Zstandard).
  Result<std::unique_ptr<EntryReader>> open(size_t index) const;

 private:
  Archive(int fd, std::uint64_t size, const Limits& limits) : fd_(fd), size_(size), limits_(limits) {}
  Result<std::uint64_t> data_offset(size_t index) const;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Limits limits_;
  std::vector<Entry> entries_;
};

}  // namespace quenlo::service::archiver::zip
