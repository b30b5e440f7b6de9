/*
 * Finds the entries of a ZIP archive through its central directory and hands out readers that
 * decompress one entry at a time. Archive::read locates the end record, checks the declared counts
 * and sizes against the limits, then parses the directory into entries. Archive::open follows an
 * entry's local header to its data and builds a chain: a Slice supplies compressed bytes, a
 * Decoder turns them into output, and Checked holds that output to the directory's size and CRC.
 * The readers use the archive's descriptor through pread at their own offsets, so they share no
 * file position, but the Archive must outlive them.
 */
#include "service/archiver/zip.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "service/archiver/inflate64.hpp"

namespace quenlo::service::archiver::zip {
namespace {

// The signatures as le32 reads them: 0x04034b50 is the bytes 50 4b 03 04 in the file, "PK" and two
// numbers.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// These sizes are the fixed parts of the records; names, extra fields and comments follow them and
// are counted separately.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kInputChunk = 64 * 1024;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters. The
// caller must have checked that the bytes are there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// True when [offset, offset + length) lies inside a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Subtracts instead of adding, since offset + length could wrap. With size 100, offset 90 and
  // length 20, the test is 20 <= 10 and fails. The first comparison must come first, as it keeps
  // size - offset from wrapping.
  return offset <= size && length <= size - offset;
}

// Reads exactly `length` bytes or fails. The bounds check comes before the allocation, so a length
// taken from the archive cannot ask for more memory than the file is long.
Result<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  if (!inside(offset, length, size))
    return fail(fmt::format("zip-out-of-bounds offset={} length={} size={}", offset, length, size));
  std::vector<std::uint8_t> bytes(static_cast<size_t>(length));
  size_t done = 0;
  while (done < bytes.size()) {
    // pread may give fewer bytes than asked, so the loop goes on from `done`. A result of 0 here
    // means the file ended before the size measured earlier.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("zip-read-error {}", std::strerror(errno)));
    if (n == 0) return fail("zip-read-error unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// The error of a bound passed, with the bound for the caller to find.
Error over_limit(std::string bound, std::optional<std::uint64_t> value, std::uint64_t limit) {
  std::string message = "zip-limit-exceeded bound=" + bound;
  if (value) message += fmt::format(" value={}", *value);
  message += fmt::format(" limit={}", limit);
  return Error::typed(std::move(message), LimitExceeded{.bound = std::move(bound), .value = value, .limit = limit});
}

// Room for liblzma's state beside the dictionary, which is tens of KiB.
constexpr std::uint64_t kLzmaStateBytes = std::uint64_t{1} << 20;

// Where the central directory lies and how many entries it declares, from the classic end record
// or from the ZIP64 one when there is one.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the records after the directory begin
};

// Searches backwards for the end record, lets a ZIP64 record replace its values, and checks the
// result, so that callers can read the directory and reserve room for its entries.
Result<Directory> find_directory(int fd, std::uint64_t size) {
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within the last
  // 65557 bytes of the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
  const std::uint64_t tail_at = size - tail_size;
  const auto tail = TRY(read_at(fd, tail_at, tail_size, size));
  if (tail.size() < kEndSize) return fail("zip-end-record-missing");
  std::optional<size_t> found;
  // Counts down with an unsigned index: `at` is tested and then lowered. A tail of exactly 22
  // bytes starts at 1 and runs the body once, with 0.
  for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    // The signature may also occur by chance inside a comment, so the record's own comment length
    // must fit in the tail as well. Bytes after the comment are accepted.
    if (le32(&tail[at]) == kEndSig && at + kEndSize + le16(&tail[at + 20]) <= tail.size()) {
      found = at;
      break;
    }
  }
  if (!found) return fail("zip-end-record-missing");
  const std::uint8_t* end = &tail[*found];
  Directory dir{.count = le16(end + 10), .size = le32(end + 12), .offset = le32(end + 16), .end = tail_at + *found};
  // The number of this disk and of the disk where the directory starts; both are 0 in an archive
  // kept in a single file. This is tested before the ZIP64 record is looked for.
  if (le16(end + 4) != 0 || le16(end + 6) != 0) return fail("zip-multi-disk-unsupported");

  // The ZIP64 locator sits directly before the end record. The size test keeps the subtraction
  // from wrapping in a very small archive; without a locator the 32-bit values stand.
  if (dir.end >= kZip64LocatorSize) {
    const auto locator = TRY(read_at(fd, dir.end - kZip64LocatorSize, kZip64LocatorSize, size));
    if (le32(locator.data()) == kZip64LocatorSig) {
      const std::uint64_t record_at = le64(&locator[8]);
      // The ZIP64 record must lie wholly before its locator.
      if (!inside(record_at, kZip64EndSize, dir.end - kZip64LocatorSize)) return fail("zip64-end-record-out-of-bounds");
      const auto record = TRY(read_at(fd, record_at, kZip64EndSize, size));
      if (le32(record.data()) != kZip64EndSig) return fail("zip64-end-record-bad-signature");
      // `end` moves back to the ZIP64 record, so the check below requires the directory to finish
      // before that record too.
      dir = Directory{.count = le64(&record[32]), .size = le64(&record[40]), .offset = le64(&record[48]), .end = record_at};
    }
  }
  if (!inside(dir.offset, dir.size, dir.end))
    return fail(fmt::format("zip-directory-out-of-bounds offset={} size={}", dir.offset, dir.size));
  // A directory record takes at least 46 bytes, so 460 bytes hold 10 entries at the most. This
  // bounds the reserve in read_entries by the real size of the directory, whatever count is
  // declared.
  if (dir.count > dir.size / kCentralSize) return fail(fmt::format("zip-directory-count-too-large count={}", dir.count));
  return dir;
}

// Replaces the saturated 32-bit fields of an entry with the ZIP64 extra field's values.
Result<void> apply_zip64(Entry& e, const std::uint8_t* extra, size_t length, bool need_usize, bool need_csize,
                         bool need_offset) {
  // The extra field is a run of blocks: a 2-byte id, a 2-byte size, then that many bytes. Fewer
  // than 4 bytes left at the end are ignored.
  size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = le16(extra + at);
    const std::uint16_t size = le16(extra + at + 2);
    if (at + 4 + size > length) return fail("zip-extra-field-out-of-bounds");
    if (id == 0x0001) {
      const std::uint8_t* p = extra + at + 4;
      const std::uint8_t* const stop = p + size;
      // Takes the next 8-byte value and moves on. The block holds values just for the saturated
      // fields, in a fixed order, so the calls below must keep that order: if the offset alone is
      // saturated, the first 8 bytes are the offset.
      auto take = [&](std::uint64_t& field) -> Result<void> {
        if (stop - p < 8) return fail("zip64-extra-field-too-short");
        field = le64(p);
        p += 8;
        return {};
      };
      if (need_usize) TRY(take(e.uncompressed_size));
      if (need_csize) TRY(take(e.compressed_size));
      if (need_offset) TRY(take(e.local_header_offset));
      return {};
    }
    at += 4 + size;
  }
  // A saturated field without a ZIP64 block has no real value, so the entry is refused rather than
  // read with 0xFFFFFFFF.
  if (need_usize || need_csize || need_offset) return fail("zip64-extra-field-missing");
  return {};
}

// Parses `count` records from the directory's bytes. `count` must have passed find_directory's
// check, because it sizes the reserve.
Result<std::vector<Entry>> read_entries(const std::vector<std::uint8_t>& cd, std::uint64_t count) {
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(count));
  size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` advances only by lengths already checked against the buffer, so cd.size() - at cannot
    // wrap.
    if (cd.size() - at < kCentralSize) return fail(fmt::format("zip-directory-truncated entry={}", i));
    const std::uint8_t* p = &cd[at];
    if (le32(p) != kCentralSig) return fail(fmt::format("zip-directory-bad-signature entry={}", i));
    const size_t name_len = le16(p + 28);
    const size_t extra_len = le16(p + 30);
    const size_t comment_len = le16(p + 32);
    if (cd.size() - at - kCentralSize < name_len + extra_len + comment_len)
      return fail(fmt::format("zip-directory-truncated entry={}", i));
    Entry e;
    e.version_made_by = le16(p + 4);
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc32 = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.uncompressed_size = le32(p + 24);
    e.external_attributes = le32(p + 38);
    e.local_header_offset = le32(p + 42);
    e.name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_len);
    // The three comparisons are evaluated before the call, so they see the 32-bit values and not
    // those apply_zip64 puts in their place.
    TRY(apply_zip64(e, p + kCentralSize + name_len, extra_len, e.uncompressed_size == 0xFFFFFFFF,
                    e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF));
    entries.push_back(std::move(e));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

// The compressed bytes of one entry, read in pieces from its range of the file.
class Slice {
 public:
  // Holds the descriptor without owning it. A copy keeps its own offset and count, so copies
  // advance independently.
  Slice(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), left_(length) {}

  // Gives up to out.size() bytes, possibly fewer. 0 means the range is used up, or that `out` was
  // empty.
  Result<size_t> read(std::span<std::uint8_t> out) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left_, out.size()));
    if (want == 0) return size_t{0};
    while (true) {
      const ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("zip-read-error {}", std::strerror(errno)));
      // data_offset found this range inside the file, so reaching the end here means the file has
      // become shorter since.
      if (n == 0) return fail("zip-read-error unexpected end of file");
      offset_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// The common face of the decompression methods. Checked reads through it and does not know which
// method is behind it.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // 0 at the end of the stream.
  virtual Result<size_t> read(std::span<std::uint8_t> out) = 0;
};

class Stored final : public Decoder {
 public:
  explicit Stored(Slice slice) : slice_(slice) {}
  Result<size_t> read(std::span<std::uint8_t> out) override { return slice_.read(out); }

 private:
  Slice slice_;
};

class Deflate64 final : public Decoder {
 public:
  // The inflater's callback captures `this` to reach slice_, so the object must stay where it was
  // constructed; make_decoder builds it in place on the heap.
  explicit Deflate64(Slice slice)
      : slice_(slice), inflater_([this](std::span<std::uint8_t> out) { return slice_.read(out); }) {}
  Result<size_t> read(std::span<std::uint8_t> out) override { return inflater_.read(out); }

 private:
  Slice slice_;
  Inflate64 inflater_;
};

// One step of a library's streaming decoder over the pointers it advances;
// true when the stream has ended.
struct Step {
  // These are references into Streaming's state, so a codec reports its progress by storing the
  // advanced pointers and counts back.
  const std::uint8_t*& in;
  size_t& in_left;
  std::uint8_t*& out;
  size_t& out_left;
  bool input_ended;  // no input beyond `in`
};

// Drives a library decoder: feeds it the entry's bytes and fails on a stream
// that stops short of its end.
template <class Codec>
class Streaming final : public Decoder {
 public:
  Streaming(Slice slice, Codec codec) : slice_(slice), codec_(std::move(codec)), input_(kInputChunk) {}

  // Runs the codec until `out` is full or the stream ends, so for a non-empty `out` a result of 0
  // means the end. Leftover input stays in input_ for the next call.
  Result<size_t> read(std::span<std::uint8_t> out) override {
    std::uint8_t* p = out.data();
    size_t out_left = out.size();
    while (out_left > 0 && !ended_) {
      if (in_left_ == 0 && !input_ended_) {
        in_left_ = TRY(slice_.read(std::span(input_)));
        in_ = input_.data();
        // The codec still runs once more after the input is used up: it may have output to flush,
        // or may need to be told that nothing follows before it can report the end.
        if (in_left_ == 0) input_ended_ = true;
      }
      const size_t in_before = in_left_;
      const size_t out_before = out_left;
      Step step{in_, in_left_, p, out_left, input_ended_};
      ended_ = TRY(codec_.run(step));
      // Codecs return false, not an error, when they can make no progress, so this test is what
      // stops the loop from spinning on a truncated or stalled stream.
      if (!ended_ && in_before == in_left_ && out_before == out_left) {
        if (input_ended_) return fail("zip-stream-truncated");
        if (in_left_ > 0) return fail("zip-stream-stuck");
      }
    }
    return out.size() - out_left;
  }

 private:
  Slice slice_;
  Codec codec_;
  std::vector<std::uint8_t> input_;
  const std::uint8_t* in_ = nullptr;
  size_t in_left_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
};

// A library's stream state that `End` releases once it was set up.
template <class S, auto End>
struct Ender {
  // Runs the library's own cleanup before freeing the struct. A Handle must therefore get only a
  // state that was set up; the init methods keep it in a plain unique_ptr until then.
  void operator()(S* s) const {
    End(s);
    delete s;
  }
};
template <class S, auto End>
using Handle = std::unique_ptr<S, Ender<S, End>>;

class ZlibCodec {
 public:
  // The z_stream lives on the heap because zlib's internal state points back to it. Moving the
  // codec into Streaming moves the pointer and leaves the struct in place.
  Result<void> init() {
    auto z = std::make_unique<z_stream>();
    // Negative window bits select raw deflate, since ZIP stores the data without a zlib header or
    // trailer.
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) return fail("zip-deflate-init-error");
    z_.reset(z.release());
    return {};
  }
  Result<bool> run(Step& s) {
    z_->next_in = const_cast<Bytef*>(s.in);
    // The narrowing casts here and in Bzip2Codec hold because input comes in pieces of 64 KiB and
    // unzip_blocking reads into a 128 KiB buffer.
    z_->avail_in = static_cast<uInt>(s.in_left);
    z_->next_out = s.out;
    z_->avail_out = static_cast<uInt>(s.out_left);
    const int rc = inflate(z_.get(), Z_NO_FLUSH);
    s.in = z_->next_in;
    s.in_left = z_->avail_in;
    s.out = z_->next_out;
    s.out_left = z_->avail_out;
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR means that no progress was possible, which is not fatal to zlib; Streaming
    // decides whether the stream is truncated.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return fail(fmt::format("zip-deflate-error {}", z_->msg ? z_->msg : "corrupt data"));
  }

 private:
  Handle<z_stream, inflateEnd> z_;
};

class Bzip2Codec {
 public:
  // As with zlib, the library's state points back to the bz_stream, so the struct must keep its
  // address when the codec moves.
  Result<void> init() {
    auto b = std::make_unique<bz_stream>();
    if (BZ2_bzDecompressInit(b.get(), 0, 0) != BZ_OK) return fail("zip-bzip2-init-error");
    b_.reset(b.release());
    return {};
  }
  Result<bool> run(Step& s) {
    b_->next_in = const_cast<char*>(reinterpret_cast<const char*>(s.in));
    b_->avail_in = static_cast<unsigned>(s.in_left);
    b_->next_out = reinterpret_cast<char*>(s.out);
    b_->avail_out = static_cast<unsigned>(s.out_left);
    const int rc = BZ2_bzDecompress(b_.get());
    s.in = reinterpret_cast<const std::uint8_t*>(b_->next_in);
    s.in_left = b_->avail_in;
    s.out = reinterpret_cast<std::uint8_t*>(b_->next_out);
    s.out_left = b_->avail_out;
    if (rc == BZ_STREAM_END) return true;
    // libbzip2 also gives BZ_OK when it merely lacks input, so a truncated stream is noticed by
    // Streaming and not here.
    if (rc == BZ_OK) return false;
    return fail(fmt::format("zip-bzip2-error code={}", rc));
  }

 private:
  Handle<bz_stream, BZ2_bzDecompressEnd> b_;
};

class LzmaCodec {
 public:
  // Each stream's block headers name their dictionary; liblzma refuses one
  // over the memory limit before it allocates it.
  Result<void> init_xz(std::uint64_t max_window) {
    auto l = std::make_unique<lzma_stream>();
    *l = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED accepts several .xz streams in a row. The decoder then reports the end
    // only after it is given LZMA_FINISH, which run does once the input has ended.
    if (lzma_stream_decoder(l.get(), max_window + kLzmaStateBytes, LZMA_CONCATENATED) != LZMA_OK)
      return fail("zip-xz-init-error");
    l_.reset(l.release());
    max_window_ = max_window;
    return {};
  }
  // LZMA as ZIP stores it: the five property bytes, then raw data that ends at
  // the known size or at an end marker. `window` is the dictionary to use.
  Result<void> init_lzma1(const std::uint8_t* props, std::uint32_t window, std::optional<std::uint64_t> size) {
    // The preset fills the whole struct with valid values; the fields the entry names are then
    // overwritten. lzma_lzma_preset returns true on failure.
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6)) return fail("zip-lzma-init-error");
    // One byte packs three values as (pb * 5 + lp) * 9 + lc. For 93: lc = 93 % 9 = 3, lp = 10 % 5
    // = 0, pb = 93 / 45 = 2. Values from 225 up name no valid combination.
    const unsigned d = props[0];
    if (d >= 9 * 5 * 5) return fail("zip-lzma-bad-properties");
    options.lc = d % 9;
    options.lp = (d / 9) % 5;
    options.pb = d / 45;
    options.dict_size = window;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // All bits set tells liblzma that the size is unknown, and the stream must then finish with an
    // end marker. With a known size the marker is merely allowed.
    const std::uint64_t known = size.value_or(std::numeric_limits<std::uint64_t>::max());
    options.ext_size_low = static_cast<std::uint32_t>(known);
    options.ext_size_high = static_cast<std::uint32_t>(known >> 32);
    const lzma_filter filters[2] = {{.id = LZMA_FILTER_LZMA1EXT, .options = &options},
                                    {.id = LZMA_VLI_UNKNOWN, .options = nullptr}};
    auto l = std::make_unique<lzma_stream>();
    *l = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(l.get(), filters) != LZMA_OK) return fail("zip-lzma-init-error");
    l_.reset(l.release());
    return {};
  }
  Result<bool> run(Step& s) {
    l_->next_in = s.in;
    l_->avail_in = s.in_left;
    l_->next_out = s.out;
    l_->avail_out = s.out_left;
    const lzma_ret rc = lzma_code(l_.get(), s.input_ended ? LZMA_FINISH : LZMA_RUN);
    s.in = l_->next_in;
    s.in_left = l_->avail_in;
    s.out = l_->next_out;
    s.out_left = l_->avail_out;
    if (rc == LZMA_STREAM_END) return true;
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return false;
    // liblzma's result does not say how large a dictionary was asked for, so the error carries the
    // limit without a value.
    if (rc == LZMA_MEMLIMIT_ERROR) return fail(over_limit("window-bytes", std::nullopt, max_window_));
    return fail(fmt::format("zip-lzma-error code={}", static_cast<int>(rc)));
  }

 private:
  Handle<lzma_stream, lzma_end> l_;
  std::uint64_t max_window_ = 0;
};

// The dictionary an LZMA entry needs: never more than the entry's size, which
// the reader holds its output to, however large the one the header names.
std::uint64_t lzma1_window(const std::uint8_t* props, std::uint64_t size) {
  // A match cannot reach back past the start of the output, so a dictionary as large as the entry
  // is enough. If the header names 64 MiB for an entry of 1000 bytes, the minimum is 1000 and
  // liblzma's lower bound raises it to 4096.
  return std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(le32(props + 1), size));
}

class ZstdCodec {
 public:
  // A frame whose window is over `max_window` (a power of two) is refused
  // when its header is read, before the window is allocated.
  Result<void> init(std::uint64_t max_window) {
    // The steps must run in this order, and || stops at the first failure. zstd takes the limit as
    // a power of two: for 8 MiB, 2^23, bit_width gives 24 and the window log is 23.
    d_.reset(ZSTD_createDStream());
    if (d_ == nullptr || ZSTD_isError(ZSTD_initDStream(d_.get())) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(d_.get(), ZSTD_d_windowLogMax, std::bit_width(max_window) - 1)))
      return fail("zip-zstd-init-error");
    max_window_ = max_window;
    return {};
  }
  // An entry may hold several frames in a row, so the end of a frame is not yet the end of the
  // entry; that also takes the end of the input.
  Result<bool> run(Step& s) {
    // Between frames: the entry ends here unless more input follows.
    if (s.in_left == 0 && between_frames_) return s.input_ended;
    ZSTD_inBuffer in{s.in, s.in_left, 0};
    ZSTD_outBuffer out{s.out, s.out_left, 0};
    const size_t rc = ZSTD_decompressStream(d_.get(), &out, &in);
    if (ZSTD_isError(rc) && ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
      return fail(over_limit("window-bytes", std::nullopt, max_window_));
    if (ZSTD_isError(rc)) return fail(fmt::format("zip-zstd-error {}", ZSTD_getErrorName(rc)));
    // The positions count from the start of the buffers made for this call, so they are exactly
    // the amounts to advance by.
    s.in += in.pos;
    s.in_left -= in.pos;
    s.out += out.pos;
    s.out_left -= out.pos;
    if (rc == 0) between_frames_ = true;  // a frame is complete and flushed
    else if (in.pos > 0) between_frames_ = false;
    // If a frame ends just as the 64 KiB chunk does, this gives false at first. Streaming then
    // tries to refill, finds nothing, and the next run ends the stream at the check on top.
    return between_frames_ && s.in_left == 0 && s.input_ended;
  }

 private:
  bool between_frames_ = false;
  std::uint64_t max_window_ = 0;
  struct Free {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
  };
  std::unique_ptr<ZSTD_DStream, Free> d_;
};

template <class Codec>
std::unique_ptr<Decoder> streaming(Slice slice, Codec codec) {
  return std::make_unique<Streaming<Codec>>(slice, std::move(codec));
}

// An entry that cannot be read fails at its first read, like a corrupt one.
class Refused final : public Decoder {
 public:
  explicit Refused(std::string why) : why_(std::move(why)) {}
  Result<size_t> read(std::span<std::uint8_t>) override { return fail(why_); }

 private:
  std::string why_;
};

// Picks the decoder by method. Unsupported or malformed entries mostly become a Refused, so open
// succeeds and the error comes from the first read; read errors and a window over the limit fail
// at once.
Result<std::unique_ptr<Decoder>> make_decoder(const Entry& e, int fd, std::uint64_t data_at, const Limits& limits) {
  Slice slice(fd, data_at, e.compressed_size);
  // Bit 0 of the flags marks encryption. It is tested before the method because the data cannot be
  // decompressed as it stands.
  if (e.flags & 0x0001) return std::make_unique<Refused>("zip-entry-encrypted");
  switch (e.method) {
    case 0:
      return std::make_unique<Stored>(slice);
    case 8: {
      ZlibCodec codec;
      if (auto ok = codec.init(); !ok) return std::make_unique<Refused>(ok.error().message());
      return streaming(slice, std::move(codec));
    }
    case 9:
      return std::make_unique<Deflate64>(slice);
    case 12: {
      Bzip2Codec codec;
      if (auto ok = codec.init(); !ok) return std::make_unique<Refused>(ok.error().message());
      return streaming(slice, std::move(codec));
    }
    case 14: {
      // Version (2 bytes), property size (2 bytes, 5), then the properties.
      std::uint8_t header[9];
      size_t got = 0;
      // The slice may return fewer than 9 bytes at a time. Reading the header also advances the
      // slice, so the codec later starts at the raw LZMA data.
      while (got < sizeof header) {
        const size_t n = TRY(slice.read(std::span(header + got, sizeof header - got)));
        if (n == 0) return std::make_unique<Refused>("zip-lzma-header-truncated");
        got += n;
      }
      if (le16(header + 2) != 5) return std::make_unique<Refused>("zip-lzma-bad-properties");
      const std::uint64_t window = lzma1_window(header + 4, e.uncompressed_size);
      // Fails directly instead of through Refused, which keeps just the message text:
      // unzip_blocking looks for the typed LimitExceeded in the error.
      if (window > limits.max_window_bytes) return fail(over_limit("window-bytes", window, limits.max_window_bytes));
      LzmaCodec codec;
      // Bit 1 of the flags says that the stream finishes with an end marker. The decoder is then
      // given no size, and Checked still compares the output with the declared one.
      const bool end_marker = (e.flags & 0x0002) != 0;
      auto ok = codec.init_lzma1(header + 4, static_cast<std::uint32_t>(window),
                                 end_marker ? std::nullopt : std::optional(e.uncompressed_size));
      if (!ok) return std::make_unique<Refused>(ok.error().message());
      return streaming(slice, std::move(codec));
    }
    case 93: {
      ZstdCodec codec;
      if (auto ok = codec.init(limits.max_window_bytes); !ok) return std::make_unique<Refused>(ok.error().message());
      return streaming(slice, std::move(codec));
    }
    case 95: {
      LzmaCodec codec;
      if (auto ok = codec.init_xz(limits.max_window_bytes); !ok) return std::make_unique<Refused>(ok.error().message());
      return streaming(slice, std::move(codec));
    }
    default:
      return std::make_unique<Refused>(fmt::format("zip-method-unsupported method={}", e.method));
  }
}

// Counts and checksums what the decoder gives against the directory's values.
class Checked final : public EntryReader {
 public:
  Checked(std::unique_ptr<Decoder> decoder, std::uint64_t size, std::uint32_t crc)
      : decoder_(std::move(decoder)), size_(size), crc_(crc) {}

  // The checksum can be compared only at the end, when earlier pieces are already with the caller,
  // so the data counts as good only once a read has returned 0. `out` must not be empty, or the 0
  // it gives is taken for the end of the entry.
  Result<size_t> read(std::span<std::uint8_t> out) override {
    const size_t n = TRY(decoder_->read(out));
    if (n == 0) {
      if (total_ != size_) return fail(fmt::format("zip-entry-size-mismatch expected={} got={}", size_, total_));
      if (crc_ != running_) return fail(fmt::format("zip-entry-crc-mismatch expected={:08x} got={:08x}", crc_, running_));
      return size_t{0};
    }
    total_ += n;
    // Tested before the piece is returned, so the caller is never given more bytes than the
    // directory declares.
    if (total_ > size_) return fail(fmt::format("zip-entry-longer-than-declared size={}", size_));
    running_ = static_cast<std::uint32_t>(crc32_z(running_, out.data(), n));
    return n;
  }

 private:
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t size_;
  std::uint32_t crc_;
  std::uint64_t total_ = 0;
  // 0 is both the starting value of the CRC and the CRC of no data, so an empty entry with a
  // declared CRC of 0 passes.
  std::uint32_t running_ = 0;
};

}  // namespace

// Takes over `fd`: it is closed on failure too, so the caller must not close it in either case.
Result<Archive> Archive::read(int fd, const Limits& limits) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("zip-stat-error {}", std::strerror(err)));
  }
  // From here the Archive owns the descriptor, and its destructor closes it on the early returns
  // below.
  Archive archive(fd, static_cast<std::uint64_t>(st.st_size), limits);
  const Directory dir = TRY(find_directory(fd, archive.size_));
  // Both limits are tested before the directory is read into memory and its entries are built.
  if (dir.count > limits.max_entries) return fail(over_limit("entries", dir.count, limits.max_entries));
  if (dir.size > limits.max_directory_bytes)
    return fail(over_limit("directory-bytes", dir.size, limits.max_directory_bytes));
  const auto cd = TRY(read_at(fd, dir.offset, dir.size, archive.size_));
  archive.entries_ = TRY(read_entries(cd, dir.count));
  return archive;
}

// Leaves -1 behind so that the moved-from object's destructor does not close the descriptor a
// second time.
Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      limits_(other.limits_),
      entries_(std::move(other.entries_)) {}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

// Confirms that the entry exists, that its local header is valid and that its data lies inside the
// file, without decompressing anything. unzip_blocking does this for the whole archive before it
// writes.
Result<void> Archive::check(size_t index) const {
  TRY(data_offset(index));
  return {};
}

Result<std::uint64_t> Archive::data_offset(size_t index) const {
  if (index >= entries_.size()) return fail(fmt::format("zip-entry-missing index={}", index));
  const Entry& e = entries_[index];
  const auto local = TRY(read_at(fd_, e.local_header_offset, kLocalSize, size_));
  if (le32(local.data()) != kLocalSig) return fail("zip-local-header-bad-signature");
  // The lengths come from the local header because its extra field may differ from the
  // directory's. A header at 1000 with a name of 8 and an extra field of 20 puts the data at 1000
  // + 30 + 8 + 20 = 1058. read_at has already bounded the header's offset by the file size, so the
  // sum cannot wrap.
  const std::uint64_t data_at = e.local_header_offset + kLocalSize + le16(&local[26]) + le16(&local[28]);
  if (!inside(data_at, e.compressed_size, size_))
    return fail(fmt::format("zip-entry-data-out-of-bounds offset={} length={}", data_at, e.compressed_size));
  return data_at;
}

// Each call builds a new reader that starts at the beginning of the entry. The reader keeps the
// descriptor without owning it.
Result<std::unique_ptr<EntryReader>> Archive::open(size_t index) const {
  const std::uint64_t data_at = TRY(data_offset(index));
  const Entry& e = entries_[index];
  auto decoder = TRY(make_decoder(e, fd_, data_at, limits_));
  return std::unique_ptr<EntryReader>(std::make_unique<Checked>(std::move(decoder), e.uncompressed_size, e.crc32));
}

}  // namespace quenlo::service::archiver::zip
