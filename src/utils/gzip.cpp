/*
 * Compresses a whole buffer with a single deflate call; the output is sized for the worst case
 * first, so no loop has to refill it.
 */
#include "utils/gzip.hpp"

#include <zlib.h>

namespace quenlo::utils::gzip {

std::expected<std::string, std::string> encode(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around the largest window.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("gzip-init"));
  gz_header header{};
  header.time = 0;
  header.os = 255;
  // zlib keeps only a pointer to the header, so `header` must outlive the deflate call that writes
  // it out.
  if (deflateSetHeader(&zs, &header) != Z_OK) {
    deflateEnd(&zs);
    return std::unexpected(std::string("gzip-header"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::string message = zs.msg ? zs.msg : "deflate did not finish";
  // The string was sized for the bound; total_out cuts it to the bytes really produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(message);
  return out;
}

}  // namespace quenlo::utils::gzip
