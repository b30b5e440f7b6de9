#pragma once
// A blocking client for one event stream over HTTP/1.1: posts a JSON body,
// reads the head (and the body of a refusal), then hands out the stream's
// chunks one by one (the server writes each frame as one chunk).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/raw_http.hpp"

namespace quenlo::test_support {

class SseClient {
 public:
  // Posts `body` to `path` on 127.0.0.1:port; `extra_headers` end in "\r\n".
  SseClient(uint16_t port, std::string_view body, std::string_view path = "/v1/files-updates",
            std::string_view extra_headers = "")
      : conn_(std::make_unique<RawConnection>(port)) {
    const std::string request = std::string("POST ") + std::string(path) +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                                std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + std::string(body);
    if (conn_->connected() && conn_->send(request)) head_ = conn_->read_response();
  }

  int status() const { return head_.status; }
  // The body of a response that is not a stream.
  const std::string& body() const { return head_.body; }
  std::optional<std::string> header(std::string_view name) const { return head_.header(name); }
  bool chunked() const { return head_.header("Transfer-Encoding") == std::optional<std::string>("chunked"); }

  // The next chunk; none once the stream has ended or the peer closed.
  std::optional<std::string> next() {
    if (!conn_ || !conn_->read_until("\r\n")) return std::nullopt;
    const std::string& pending = conn_->pending();
    const size_t line_end = pending.find("\r\n");
    const size_t size = std::stoul(pending.substr(0, line_end), nullptr, 16);
    if (size == 0) return std::nullopt;
    const size_t start = line_end + 2;
    if (!conn_->read_at_least(start + size + 2)) return std::nullopt;
    std::string chunk = conn_->pending().substr(start, size);
    conn_->consume(start + size + 2);
    return chunk;
  }
  // The next chunk that is not a keep-alive.
  std::optional<std::string> next_data() {
    while (true) {
      auto chunk = next();
      if (!chunk || *chunk != ":\n\n") return chunk;
    }
  }
  // True once the peer has closed, whatever it still sent.
  bool closed_by_peer() { return conn_ && conn_->closed_by_peer(); }
  void close() { conn_.reset(); }

 private:
  std::unique_ptr<RawConnection> conn_;
  RawResponse head_;
};

}  // namespace quenlo::test_support
