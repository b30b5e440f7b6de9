#pragma once
// The HTTPS client of every remote fetch, on libcurl (kept out of this
// header). Each request builds its own client and runs on the blocking pool.
// What libcurl leaves off is switched on here: redirects are followed (at most
// 10), responses are content-decoded, proxies come from the environment; and
// every request has time limits and a largest body. Only https is spoken,
// plus plain http to a loopback host (tests); a request that starts on https
// is never redirected to plain http.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::http {

struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // Ends a transfer that received nothing for this long (whole seconds, at least 1).
  std::chrono::seconds stall = std::chrono::seconds(30);
  // The whole request, redirects included.
  std::chrono::milliseconds total = std::chrono::seconds(120);
};

// What a caller that states no limit of its own accepts: a small answer.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{1} << 20;

struct Options {
  Limits limits;
  // A PEM file of trusted certificates used instead of the system's roots (tests).
  std::string ca_file;
  // The largest body the caller accepts, counted as handed on (after
  // decoding, where the client decodes). A larger one ends the transfer as
  // soon as it shows, with body_error "http-body-too-large limit=<n>" (and
  // " length=<m>" when the head announced it, before any body byte): an
  // endless body is stopped here, not by the time limit.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  // Sent besides the client's own (Accept, Accept-Encoding, Host).
  std::vector<Header> headers;
  // POST with this body; GET without.
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  // The final response's ETag header exactly as received (quotes, W/).
  std::optional<std::string> etag;
  // The body as received after content decoding; its announced length is
  // reserved at once.
  std::string body;
  // The transfer failed after the final response's head arrived, or the body
  // was larger than the caller accepts: the body is incomplete.
  std::optional<Error> body_error;
};

// Where a streamed GET hands its final response, on the request's thread.
// Nothing is called for a redirect that is followed.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's status and the body length it announces, before any
  // body byte. An error stops the transfer.
  virtual Result<void> head(long status, std::optional<std::uint64_t> length) = 0;
  // Each piece of the body as it arrives. An error stops the transfer.
  virtual Result<void> chunk(std::string_view bytes) = 0;
};

struct Streamed {
  long status = 0;
  // The sink stopped the transfer with this error.
  std::optional<Error> sink_error;
  // The transfer failed after the final head, or the body was larger than the
  // caller accepts: the body handed on is incomplete. An announced length
  // above the limit ends the transfer before the sink sees the head.
  std::optional<Error> body_error;
};

// Initialises libcurl for the process; later calls return the first outcome.
// Called at start, before any request.
Result<void> global_init();

// One request on the blocking pool. Fails when no final response head arrived:
// a refused URL, a transport failure, too many redirects or a time limit. Any
// status is a response.
runtime::Task<Result<Response>> send(Request request, Options options = {});
// The same on the calling thread.
Result<Response> send_blocking(const Request& request, const Options& options);

// A GET whose final response goes to `sink` piece by piece, never gathered.
// It asks for the identity encoding, so the announced length is the length
// handed on. The same rules and failures as send().
Result<Streamed> get_stream_blocking(const std::string& url, BodySink& sink, const Options& options);

// What a 400-599 status is reported as: "http-status-error status=<code>".
Error status_error(long status);

// Plain GET: the body of any status below 400. Failures:
// "simple-get-bytes get url=<url>" (client, send, transport),
// "simple-get-bytes response-error url=<url>" (400-599, the status error as cause),
// "simple-get-bytes bytes url=<url>" (body).
runtime::Task<Result<std::string>> get_text(std::string url, Options options = {});

}  // namespace quenlo::service::http
