#pragma once
// A ZIP reader over the central directory: entries in the directory's order,
// with the host system and raw attributes that extraction needs. Every offset,
// count and length is checked against the file's size before it is used, so
// nothing outside the file is ever read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::service::archiver::zip {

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
  // open file `fd`, which the archive keeps open and closes.
  static Result<Archive> read(int fd);
  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&&) = delete;
  Archive(const Archive&) = delete;
  ~Archive();

  const std::vector<Entry>& entries() const { return entries_; }

  // Checks the entry's local header and that its data lies inside the file.
  Result<void> check(size_t index) const;
  // The same check, then a reader of the entry's decoded data.
  Result<std::unique_ptr<EntryReader>> open(size_t index) const;

 private:
  Archive(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Result<std::uint64_t> data_offset(size_t index) const;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace quenlo::service::archiver::zip
