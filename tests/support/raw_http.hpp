#pragma once
// A blocking HTTP/1.1 client over a plain socket, for tests that must send
// exactly what they mean (odd headers, Expect, HEAD) and see exactly what
// comes back. Reads wait for the bytes they need; the receive limit only
// guards against a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::test_support {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare without case).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == lower(name)) return v;
    return std::nullopt;
  }
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked. A read
  // that waits longer than `receive_limit` for bytes ends as a close would.
  explicit RawConnection(uint16_t port, const char* address = "127.0.0.1",
                         std::chrono::seconds receive_limit = std::chrono::seconds(60)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{.tv_sec = static_cast<time_t>(receive_limit.count()), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived; false when the peer closed first.
  bool read_until(std::string_view marker) {
    while (buffer_.find(marker) == std::string::npos)
      if (!fill()) return false;
    return true;
  }

  // No more from this side; the peer sees the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Whether the connection ended in a reset rather than a close.
  bool reset_by_peer() const { return reset_; }

  // True once the peer has closed (whatever it sent before is kept).
  bool closed_by_peer() {
    while (fill()) {
    }
    return eof_;
  }

  // One response: head, then the body by its Content-Length (none for a HEAD
  // request or when `head_only`). Status 0 when the peer closed first.
  RawResponse read_response(bool head_only = false) {
    RawResponse r;
    if (!read_until("\r\n\r\n")) return r;
    const size_t end = buffer_.find("\r\n\r\n");
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (head_only || r.status == 100) return r;
    const size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    while (buffer_.size() < length)
      if (!fill()) break;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, r.body.size());
    return r;
  }

  // Receives what comes next and drops it, buffered bytes first: how many
  // (0 once the peer has closed).
  size_t discard() {
    if (!buffer_.empty()) {
      const size_t n = buffer_.size();
      buffer_.clear();
      return n;
    }
    if (!fill()) return 0;
    return discard();
  }

  // Bytes received and not yet taken by read_response.
  const std::string& pending() const { return buffer_; }
  // Waits until at least n bytes are pending; false when the peer closed first.
  bool read_at_least(size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    return true;
  }
  // Drops the first n pending bytes (parsed by the caller).
  void consume(size_t n) { buffer_.erase(0, n); }

 private:
  bool fill() {
    if (eof_) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      reset_ = n < 0 && errno == ECONNRESET;
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string buffer_;
};

// One request on a new connection, and its response.
inline RawResponse raw_exchange(uint16_t port, std::string_view request, bool head_only = false) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return {};
  return c.read_response(head_only);
}

}  // namespace quenlo::test_support
