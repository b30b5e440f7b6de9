/*
 * Answers a request for one file on disk, in whole or as a single byte range. serve_file opens and
 * inspects the file on the blocking pool, settles the date conditions, then the range, and returns
 * a Response whose body has not been read yet. The body comes later: each call of the response's
 * source runs read_piece, which fills the buffer of one shared Reader and moves its offset on.
 * That Reader also holds the descriptor, so the file stays open after serve_file has returned and
 * closes with its last holder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "features/webserver/common.hpp"
#include "features/webserver/file_reply.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::webserver::common {

namespace {

using service::http_server::Response;
namespace fr = file_reply;

constexpr size_t kChunk = 65536;

// Owns the descriptor and closes it once; a copy would close the same number a second time, hence
// the deleted copies.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
  int fd;
};

struct Opened {
  std::shared_ptr<Descriptor> file;  // none when the open failed
  struct stat st {};
};

// Open first, then look at what was opened, so the file checked is the file
// served. O_NONBLOCK keeps a FIFO from holding the open.
Opened open_file(const std::string& path) {
  Opened out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  out.file = std::make_shared<Descriptor>(fd);
  // Dropping the descriptor here closes it and makes a failed fstat look like a failed open, so
  // serve_file answers both with 404.
  if (::fstat(fd, &out.st) != 0) out.file.reset();
  return out;
}

// Where a body is read from: the file, the next offset, the end, and the one
// buffer every piece is read into.
struct Reader {
  std::shared_ptr<Descriptor> file;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::string buffer;
};

// The next piece of the body, read with pread on the blocking pool; empty at
// a read error or an early end of the file.
runtime::Task<std::string_view> read_piece(std::shared_ptr<Reader> reader) {
  Reader* r = reader.get();
  auto read = [r]() {
    // A body of 150000 bytes comes as pieces of 65536, 65536 and 18928; at the end `want` is 0 and
    // the piece is empty.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, r->end - r->offset));
    size_t got = 0;
    // pread may return less than asked, so the loop goes on until the piece is full. Bytes read
    // before an error or early end are still delivered.
    while (got < want) {
      const ssize_t n = ::pread(r->file->fd, r->buffer.data() + got, want - got, static_cast<off_t>(r->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  Result<size_t> got = co_await runtime::spawn_blocking(std::move(read));
  if (!got) co_return std::string_view();
  r->offset += *got;
  co_return std::string_view(r->buffer.data(), *got);
}

}  // namespace

runtime::Task<Response> serve_file(service::http_server::Request request, std::string path) {
  auto open = [path]() { return open_file(path); };
  Result<Opened> opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened || !opened->file) co_return text_response(404, "File not found");
  if (!S_ISREG(opened->st.st_mode)) co_return text_response(403, "Directory access is not supported");

  const std::uint64_t size = static_cast<std::uint64_t>(opened->st.st_size);
  const std::time_t modified = opened->st.st_mtim.tv_sec;
  Response r;
  r.set_header("Content-Type", fr::content_type_for(path));
  r.set_header("Accept-Ranges", "bytes");
  r.set_header("Last-Modified", fr::imf_fixdate(modified));

  // Both conditions compare whole seconds, as HTTP dates carry no fraction, and a date that does
  // not parse is ignored.
  if (auto since = request.header("If-Unmodified-Since")) {
    if (auto date = fr::parse_http_date(*since); date && *date < modified) {
      r.status = 412;
      co_return r;
    }
  }
  if (auto since = request.header("If-Modified-Since")) {
    if (auto date = fr::parse_http_date(*since); date && *date >= modified) {
      r.status = 304;
      co_return r;
    }
  }

  std::uint64_t first = 0;
  std::uint64_t length = size;
  const fr::Range range = fr::parse_range(request.header("Range"), size);
  switch (range.kind) {
    case fr::Range::Kind::Whole:
      break;
    case fr::Range::Kind::Multiple:
      co_return text_response(416, "Cannot serve multipart range requests");
    case fr::Range::Kind::Unsatisfiable:
      r.status = 416;
      r.set_header("Content-Range", "bytes */" + std::to_string(size));
      co_return r;
    case fr::Range::Kind::Part:
      r.status = 206;
      first = range.first;
      // Both ends are inclusive: 100 to 199 of 1000 gives a length of 100 and "bytes
      // 100-199/1000".
      length = range.last - range.first + 1;
      r.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
      break;
  }
  if (length == 0) co_return r;
  auto reader = std::make_shared<Reader>();
  reader->file = opened->file;
  reader->offset = first;
  reader->end = first + length;
  // Never smaller than a later `want`, since the bytes left only shrink from `length`.
  reader->buffer.resize(static_cast<size_t>(std::min<std::uint64_t>(kChunk, length)));
  r.source = Response::Source{.length = length, .next = [reader]() { return read_piece(reader); }};
  co_return r;
}

}  // namespace quenlo::features::webserver::common
