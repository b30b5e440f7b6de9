#include "service/http/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::http {
namespace {

constexpr int kMaxRedirects = 10;
constexpr long kReadBufferBytes = 256L << 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_loopback_host(std::string_view host) {
  const std::string lower = utils::ascii_lower(host);
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    in6_addr v6{};
    const std::string inner = lower.substr(1, lower.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

struct Target {
  bool plain = false;     // http rather than https
  bool loopback = false;  // the host is this machine
};

// Where a request may go: https anywhere; plain http only to a loopback host,
// and after a redirect only when the request began on plain loopback http.
Result<Target> check_url(const std::string& url, bool plain_allowed) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("http-url-invalid out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(fmt::format("http-url-invalid {}", curl_url_strerror(rc)));
  auto part = [&u](CURLUPart which) {
    char* out = nullptr;
    std::string text;
    if (curl_url_get(u.get(), which, &out, 0) == CURLUE_OK && out != nullptr) text = out;
    curl_free(out);
    return text;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  const Target target{.plain = scheme == "http", .loopback = is_loopback_host(host)};
  if (scheme != "https" && scheme != "http") return fail(fmt::format("http-scheme-refused scheme={}", scheme));
  if (target.plain && !(plain_allowed && target.loopback))
    return fail(fmt::format("http-plain-refused host={}", host));
  return target;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header line's value when its name is `name` (any case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      utils::ascii_lower(line.substr(0, name.size())) != name)
    return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

// What one response of a request delivered.
struct Hop {
  std::string body;
  long status = 0;          // of the head being read
  bool head_ended = false;  // a final (non-1xx) head was complete
  // Streamed requests: the final response goes to the sink.
  BodySink* sink = nullptr;
  std::uint64_t max_body = 0;
  bool located = false;  // the head being read has a Location
  // The head names an encoding that the client decodes: its length is not
  // that of what is handed on.
  bool decoded = false;
  std::optional<std::uint64_t> length;
  bool handed_on = false;      // this hop's head went to the sink
  std::uint64_t received = 0;  // body bytes kept or handed on, at most max_body
  std::optional<Error> sink_error;
  std::optional<Error> too_large;
};

Error body_too_large(std::uint64_t limit, std::optional<std::uint64_t> length) {
  std::string text = fmt::format("http-body-too-large limit={}", limit);
  if (length) text += fmt::format(" length={}", *length);
  return Error::msg(std::move(text));
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  try {
    if (hop->sink != nullptr && !hop->handed_on) return n;  // a followed redirect's body
    if (n > hop->max_body - hop->received) {
      hop->too_large = body_too_large(hop->max_body, std::nullopt);
      return 0;
    }
    hop->received += n;
    if (hop->sink == nullptr) {
      hop->body.append(data, n);
    } else if (auto taken = hop->sink->chunk(std::string_view(data, n)); !taken) {
      hop->sink_error = std::move(taken).error();
      return 0;
    }
    return n;
  } catch (...) {
    return 0;  // the transfer fails with a write error
  }
}

// At the end of the final head: a body announced too large ends the transfer
// there; one that fits is reserved at once, or the head goes to the sink.
size_t on_final_head(Hop& hop, size_t n) noexcept {
  const bool bodiless = hop.status == 204 || hop.status == 304;
  const std::optional<std::uint64_t> length =
      hop.decoded || bodiless ? std::nullopt : hop.length;
  try {
    if (length && *length > hop.max_body) {
      hop.too_large = body_too_large(hop.max_body, length);
      return 0;
    }
    if (hop.sink == nullptr) {
      if (length) hop.body.reserve(static_cast<size_t>(*length));
      return n;
    }
    hop.handed_on = true;
    if (auto taken = hop.sink->head(hop.status, hop.length); !taken) {
      hop.sink_error = std::move(taken).error();
      return 0;
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 304"
    hop->head_ended = false;
    hop->status = 0;
    hop->located = false;
    hop->decoded = false;
    hop->length.reset();
    if (auto space = line.find(' '); space != std::string_view::npos) {
      const char* first = line.data() + space + 1;
      std::from_chars(first, line.data() + line.size(), hop->status);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (hop->status >= 200) hop->head_ended = true;
    if (hop->head_ended && !(is_redirect(hop->status) && hop->located)) return on_final_head(*hop, line.size());
  } else {
    if (header_value(line, "location")) hop->located = true;
    if (auto value = header_value(line, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec == std::errc() && end == value->data() + value->size()) hop->length = n;
    }
    // A streamed body is handed on as sent; otherwise the client decodes.
    if (auto value = header_value(line, "content-encoding"))
      hop->decoded = hop->sink == nullptr && utils::ascii_lower(*value) != "identity";
  }
  return size * count;
}

Error transport_error(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail[0] != '\0' && text != detail) text += fmt::format(" ({})", detail);
  return Error::msg(std::move(text));
}

std::optional<std::string> etag_of(CURL* h) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, "ETag", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
    return std::nullopt;
  return std::string(header->value);
}

}  // namespace

Result<void> global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(fmt::format("http-client-init-error {}", curl_easy_strerror(rc)));
  return {};
}

Error status_error(long status) { return Error::msg(fmt::format("http-status-error status={}", status)); }

namespace {

// One request; with a sink, the final response's head and body go to it and
// what the sink refused with ends in `sink_error`.
Result<Response> perform(const Request& request, const Options& options, BodySink* sink,
                         std::optional<Error>& sink_error) {
  TRY(global_init());
  const Target first = TRY(check_url(request.url, true));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("http-client-init-error curl_easy_init");
  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  Hop hop;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one hop at a time, so that each target is checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A streamed body is handed on as sent: it asks for identity instead.
  if (sink == nullptr) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.limits.stall.count())));
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // Fewer, larger pieces for a large body.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return fail("http-client-init-error out of memory");
    (void)headers.release();
    headers.reset(appended);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  bool post = request.body.has_value();
  if (post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  const auto deadline = std::chrono::steady_clock::now() + options.limits.total;
  std::string url = request.url;
  Target target = first;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(fmt::format("{} (total limit reached)", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Proxies from the environment, except for this machine.
    curl_easy_setopt(h, CURLOPT_PROXY, target.loopback ? "" : static_cast<const char*>(nullptr));
    hop = Hop{};
    hop.sink = sink;
    hop.max_body = options.max_body_bytes;
    detail[0] = '\0';

    const CURLcode rc = curl_easy_perform(h);
    if (hop.sink_error) {
      sink_error = std::move(hop.sink_error);
      return Response{.status = hop.status, .etag = std::nullopt, .body = {}, .body_error = std::nullopt};
    }
    if (hop.too_large)
      return Response{.status = hop.status, .etag = etag_of(h), .body = {}, .body_error = std::move(hop.too_large)};
    if (rc != CURLE_OK) {
      const bool final_head = sink != nullptr ? hop.handed_on : hop.head_ended && !is_redirect(hop.status);
      if (!final_head) return fail(transport_error(rc, detail));
      return Response{.status = hop.status,
                      .etag = etag_of(h),
                      .body = std::move(hop.body),
                      .body_error = transport_error(rc, detail)};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(status) || location == nullptr)
      return Response{.status = status, .etag = etag_of(h), .body = std::move(hop.body), .body_error = std::nullopt};

    if (redirects == kMaxRedirects) return fail(fmt::format("http-too-many-redirects max={}", kMaxRedirects));
    url = location;
    target = TRY(check_url(url, first.plain));
    // As browsers do: a 303, and a 301 or 302 after a POST, continue with a GET.
    if (post && (status == 301 || status == 302 || status == 303)) {
      post = false;
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }
}

}  // namespace

Result<Response> send_blocking(const Request& request, const Options& options) {
  std::optional<Error> unused;
  return perform(request, options, nullptr, unused);
}

Result<Streamed> get_stream_blocking(const std::string& url, BodySink& sink, const Options& options) {
  Request request;
  request.url = url;
  request.headers.push_back(Header{.name = "Accept-Encoding", .value = "identity"});
  std::optional<Error> sink_error;
  Response response = TRY(perform(request, options, &sink, sink_error));
  return Streamed{.status = response.status, .sink_error = std::move(sink_error), .body_error = std::move(response.body_error)};
}

runtime::Task<Result<Response>> send(Request request, Options options) {
  auto job = [request = std::move(request), options = std::move(options)] { return send_blocking(request, options); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<Result<std::string>> get_text(std::string url, Options options) {
  Request request;
  request.url = url;
  CO_TRY_CTX(Response sent, co_await send(std::move(request), std::move(options)), "simple-get-bytes get url=" + url);
  if (sent.status >= 400 && sent.status <= 599) {
    if (sent.body_error) ignore_error(*sent.body_error, "the status is the failure to tell");
    co_return std::unexpected(status_error(sent.status).context("simple-get-bytes response-error url=" + url));
  }
  if (sent.body_error)
    co_return std::unexpected(std::move(*sent.body_error).context("simple-get-bytes bytes url=" + url));
  co_return std::move(sent.body);
}

}  // namespace quenlo::service::http
