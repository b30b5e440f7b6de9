/*
 * Builds ZIP archives in memory field by field, so that tests can also have archives whose headers
 * are wrong or unusual. compress() turns an entry's data into the stream of its method; make_zip()
 * writes a local header and the stream for each entry, then the central directory and the end
 * records, keeping sizes and offsets in between. The overrides in ZipEntry change what the headers
 * say, except keep_compressed_bytes, which cuts the stream itself. compress_with_window() patches
 * the header of a finished stream to name a larger window.
 */
#include "service/archiver/support/zip_writer.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <stdexcept>

namespace quenlo::test_support {
namespace {

// Low byte first, as ZIP fields are little-endian. Bits above the lower 16 are dropped, so a
// larger value is cut and not reported.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  // Negative window bits give raw Deflate without the zlib header and trailer, which is the form
  // ZIP stores.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer has the size of deflateBound(), so one call with Z_FINISH must reach the end of the
  // stream; any other result is an error.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// The entry keeps method 0, so make_zip() copies the packed bytes as they are, while the headers
// name the real method. CRC and size must come from the original, as ZIP records them for the
// uncompressed data.
ZipEntry precompressed(std::string name, std::string packed, std::uint16_t method, std::string_view original) {
  ZipEntry e(std::move(name), std::move(packed));
  e.declared_method = method;
  e.crc32 = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(original.data()), original.size()));
  e.uncompressed_size = original.size();
  return e;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // The C++ standard fixes the output of mt19937, so a seed gives the same bytes with any standard
  // library.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string compress(std::uint16_t method, std::string_view data) {
  switch (method) {
    case 0:
      return std::string(data);
    case 8:
      return deflate_raw(data);
    case 12: {
      // The bound that bzip2 documents: the input plus one percent plus 600 bytes.
      std::string out(data.size() + data.size() / 100 + 600, '\0');
      auto size = static_cast<unsigned>(out.size());
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(size);
      return out;
    }
    case 14: {
      // No end marker: the size in the headers ends the stream.
      lzma_options_lzma options{};
      lzma_lzma_preset(&options, 6);
      options.ext_flags = 0;
      const lzma_filter filters[2] = {{.id = LZMA_FILTER_LZMA1EXT, .options = &options},
                                      {.id = LZMA_VLI_UNKNOWN, .options = nullptr}};
      std::string out(data.size() + data.size() / 2 + 1024, '\0');
      size_t pos = 0;
      if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                 reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
      out.resize(pos);
      // Version 9.20, five property bytes: lc, lp and pb in one, then the dictionary size.
      std::string head = {9, 20, 5, 0};
      // Preset 6 has lc 3, lp 0 and pb 2, which gives (2 * 5 + 0) * 9 + 3 = 93, or 0x5D. The
      // dictionary size follows at byte 5 of the entry's data.
      head.push_back(static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc));
      put32(head, options.dict_size);
      return head + out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
    case 95: {
      std::string out(lzma_stream_buffer_bound(data.size()), '\0');
      size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
      out.resize(pos);
      return out;
    }
    // Methods such as 9 and 99 end here: an entry can only claim them through declared_method,
    // with its data left as it is.
    default:
      throw std::runtime_error("method not written here");
  }
}

// Compresses normally and then rewrites the window in the header. The data still decodes, because
// a larger window changes what the decoder may reserve and not what the matches refer to.
// window_log must be at least 12 for XZ and 10 for Zstandard, or the formulas below go negative.
std::string compress_with_window(std::uint16_t method, std::string_view data, unsigned window_log) {
  if (method == 95) {
    // Written as a stream, as the xz tool writes it: the block header names no
    // sizes, so nothing but the dictionary tells the decoder what to allocate.
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&z, 6, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz");
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    z.next_in = reinterpret_cast<const uint8_t*>(data.data());
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = out.size();
    const lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    out.resize(z.total_out);
    lzma_end(&z);
    // Checked only after lzma_end(), so that the exception does not leak the encoder.
    if (rc != LZMA_STREAM_END) throw std::runtime_error("xz");
    // The block header after the 12-byte stream header: its size, flags, the
    // sizes the flags announce, then the LZMA2 filter (id 0x21, one property
    // byte: the dictionary) and the header's CRC-32.
    const size_t block = 12;
    // The size byte counts units of four bytes, less one: a stored 2 means (2 + 1) * 4 = 12 bytes,
    // the CRC-32 included.
    const size_t header_size = (static_cast<unsigned char>(out[block]) + 1) * 4;
    const auto flags = static_cast<unsigned char>(out[block + 1]);
    size_t at = block + 2;
    // Compressed size, then uncompressed size, each there only if its flag is set. Both are
    // variable-length integers in which each byte but the last has its high bit set.
    for (unsigned present : {0x40u, 0x80u}) {
      if ((flags & present) == 0) continue;
      while (static_cast<unsigned char>(out[at]) & 0x80) ++at;
      ++at;
    }
    // With another filter or property length the byte patched next would mean something else.
    if (out[at] != 0x21 || out[at + 1] != 0x01) throw std::runtime_error("xz block header");
    // A dictionary of 2^n bytes is property byte 2 * (n - 12).
    out[at + 2] = static_cast<char>(2 * (window_log - 12));
    // The CRC covers the header without its own last four bytes. Left as it was, it would no
    // longer match, and a decoder would reject the header as corrupt instead of judging the
    // dictionary.
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + block), header_size - 4));
    for (int i = 0; i < 4; ++i) out[block + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out;
  }
  if (method == 93) {
    // Without the content size the frame is not a single segment, and its
    // window descriptor (exponent above 2^10, no mantissa) follows the
    // header descriptor byte.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    // Byte 4 follows the magic number. Zero there means no content size, checksum, dictionary id
    // or single segment, and that puts the window descriptor at byte 5.
    if (ZSTD_isError(n) || out[4] != 0) throw std::runtime_error("zstd frame header");
    out.resize(n);
    // The exponent sits in the upper five bits: a window_log of 27 gives 17 << 3 = 136.
    out[5] = static_cast<char>((window_log - 10) << 3);
    return out;
  }
  throw std::runtime_error("method without a window here");
}

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out;
  struct Written {
    std::uint32_t crc;
    std::uint64_t csize;
    std::uint64_t usize;
    std::uint64_t offset;
  };
  // Indexed like the entries, so the central directory can find an entry's values in whatever
  // order it is written.
  std::vector<Written> written;
  for (const auto& e : entries) {
    std::string packed = compress(e.method, e.data);
    // Cut before the size is taken: the headers agree with the shortened data, and only the
    // decoder can notice that the stream ends early.
    if (e.keep_compressed_bytes) packed.resize(std::min(packed.size(), *e.keep_compressed_bytes));
    const auto crc = e.crc32.value_or(static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
    // out.size() is read before the header is appended, so it is the offset of this local header.
    const Written w{crc, packed.size(), e.uncompressed_size.value_or(e.data.size()), out.size()};
    written.push_back(w);
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.declared_method.value_or(e.method));
    put32(out, 0);  // time, date
    put32(out, w.crc);
    // All ones tells a reader to take the value from the ZIP64 extra field.
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.csize));
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, e.zip64 ? 20 : 0);
    out += e.name;
    if (e.zip64) {
      // Field id 1 and 16 bytes of content; with these four header bytes the extra length is 20.
      // The uncompressed size comes first here, the reverse of the header's order.
      put16(out, 1);
      put16(out, 16);
      put64(out, w.usize);
      put64(out, w.csize);
    }
    out += packed;
  }

  // Each index must be below entries.size(). The counts in the end records follow this list, so an
  // entry left out of it has data in the file but no directory record.
  std::vector<std::size_t> order = layout.central_order;
  if (order.empty())
    for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  const std::uint64_t cd_offset = out.size();
  for (std::size_t i : order) {
    const auto& e = entries[i];
    const auto& w = written[i];
    put32(out, 0x02014b50);
    // The upper byte is the host system, which decides how the external attributes are read; the
    // lower one is format version 6.3.
    put16(out, (static_cast<std::uint32_t>(e.host) << 8) | 63);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.declared_method.value_or(e.method));
    put32(out, 0);
    put32(out, w.crc);
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.csize));
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, e.zip64 ? 28 : 0);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external_attributes);
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.offset));
    out += e.name;
    if (e.zip64) {
      put16(out, 1);
      // Three values of 8 bytes, as the central record also carries the local header's offset.
      put16(out, 24);
      put64(out, w.usize);
      put64(out, w.csize);
      put64(out, w.offset);
    }
  }
  const std::uint64_t cd_size = out.size() - cd_offset;
  if (layout.zip64_end) {
    const std::uint64_t record_at = out.size();
    put32(out, 0x06064b50);
    // Counts the record's bytes after this field: 56 in all, less 12 for signature and size.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, order.size());
    put64(out, order.size());
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator stands right before the end record and leads a reader back to the ZIP64 record.
    put64(out, record_at);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Without zip64_end the counts have 16 bits, so more than 65535 records would wrap.
  put16(out, layout.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(order.size()));
  put16(out, layout.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(order.size()));
  put32(out, layout.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_size));
  put32(out, layout.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  // An empty comment, which makes the end record exactly the last 22 bytes of the archive.
  put16(out, 0);
  return out;
}

}  // namespace quenlo::test_support
