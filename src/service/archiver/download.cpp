/*
 * Downloads a URL into a file on a blocking pool thread while progress goes to an observer. The
 * HTTP layer drives a sink: the response head opens the file, each chunk is written and reported,
 * and a final flush closes it once the transfer has ended without error. The sink's descriptor and
 * byte counters carry the state between these calls, so the head must succeed before any chunk
 * arrives.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "runtime/runtime.hpp"
#include "service/archiver/archiver.hpp"

namespace quenlo::service::archiver {
namespace {

Error os_error(int err) { return Error::msg(std::strerror(err)); }

runtime::Task<void> deliver_then_signal(std::shared_ptr<Observer> observer, ArchiverEvent event,
                               std::shared_ptr<std::promise<void>> done) {
  co_await observer->deliver(std::move(event));
  done->set_value();
}

// Hands a waiting delivery to the runtime and blocks this pool thread until it
// is done (or dropped, when the runtime shuts down).
void deliver_from_pool(const std::shared_ptr<Observer>& observer, ArchiverEvent event) {
  // The promise is shared so that the spawned coroutine can outlive this call's locals.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The coroutine takes over the last reference to the promise. If its frame is destroyed
  // unfinished, the promise breaks and the future still becomes ready; wait(), unlike get(), does
  // not throw then.
  runtime::spawn(deliver_then_signal(observer, std::move(event), std::move(done)));
  finished.wait();
}

// Writes the final response of a 200 into the destination as it arrives.
class FileSink final : public http::BodySink {
 public:
  FileSink(std::string url, std::filesystem::path destination, std::shared_ptr<Observer> observer)
      : url_(std::move(url)), destination_(std::move(destination)), observer_(std::move(observer)) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> head(long status, std::optional<std::uint64_t> length) override {
    // A 204 or a redirect that was not followed would otherwise be kept as the archive.
    if (status != 200) return fail(http::status_error(status).context("archiver-download-response url=" + url_));
    // Zero stands for an unknown length and turns off the progress reports in chunk(), which would
    // otherwise divide by it.
    total_ = length.value_or(0);
    deliver_from_pool(observer_, Started{.total_bytes = total_});
    // O_TRUNC discards what an earlier attempt left, so the file never keeps an old tail.
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(os_error(errno).context("archiver-download-create-file path=" + destination_.string()));
    return {};
  }

  Result<void> chunk(std::string_view bytes) override {
    // write() may take only part of the bytes, so the rest is offered again; an interrupted call
    // is simply repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno).context("archiver-download-write path=" + destination_.string()));
      processed_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // With 50 of 200 bytes written the percentage is 25.
    if (total_ != 0)
      observer_->offer(Progress{.percentage = static_cast<float>(processed_) / static_cast<float>(total_) * 100.0F,
                                .processed_bytes = processed_,
                                .total_bytes = total_});
    return {};
  }

  // Closes the file: its data is then with the system.
  Result<void> flush() {
    // The descriptor is given up before closing, so the destructor cannot close the same number
    // again, even when close() fails.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0)
      return fail(os_error(errno).context("archiver-download-flush path=" + destination_.string()));
    return {};
  }

 private:
  std::string url_;
  std::filesystem::path destination_;
  std::shared_ptr<Observer> observer_;
  int fd_ = -1;
  std::uint64_t total_ = 0;
  std::uint64_t processed_ = 0;
};

Result<void> download_blocking(const std::string& url, FileSink& sink, const DownloadOptions& options) {
  TRY_CTX(http::global_init(), "archiver-download-client-build");
  http::Streamed streamed = TRY_CTX(http::get_stream_blocking(url, sink, options.http), "archiver-download-send url=" + url);
  // A sink error already carries its own "archiver-" context and is passed on unwrapped.
  if (streamed.sink_error) return fail(std::move(*streamed.sink_error));
  if (streamed.body_error) return fail(std::move(*streamed.body_error).context("archiver-download-read url=" + url));
  return sink.flush();
}

}  // namespace

runtime::Task<Result<void>> download(std::string url, std::filesystem::path destination,
                                     std::shared_ptr<Observer> observer, DownloadOptions options) {
  auto sink = std::make_shared<FileSink>(url, std::move(destination), std::move(observer));
  // The job owns the URL, the options and a share of the sink, so it needs nothing from this
  // coroutine's frame. The sink took a copy of the URL above, before it is moved here.
  auto job = [url = std::move(url), sink, options = std::move(options)] { return download_blocking(url, *sink, options); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace quenlo::service::archiver
