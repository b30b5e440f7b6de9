/*
 * Runs download() against local HTTP servers and checks what lies at the destination path, which
 * events reached the observer and how an error is worded. Tests that want a real file server call
 * start_site() first, as site_ stays null until then; those that need exact bytes on the wire use
 * a ScriptedServer. Requests go through fetch(), which blocks until the coroutine has ended, so
 * the file and the observer are read only after the download is over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "service/archiver/archiver.hpp"
#include "service/archiver/support/recording_observer.hpp"
#include "service/archiver/support/zip_writer.hpp"
#include "service/http/support/servers.hpp"
#include "support/files.hpp"
#include "support/failure.hpp"

namespace quenlo::service::archiver {
namespace {

namespace fs = std::filesystem;
using test_support::Nginx;
using test_support::read_file;
using test_support::RecordingObserver;
using test_support::ScriptedServer;
using test_support::TempDir;
using test_support::random_bytes;
using test_support::write_file;
using ::testing::HasSubstr;

class DownloadTest : public ::testing::Test {
 protected:
  // An odd size is no multiple of a power-of-two buffer, so copying ends on a partial chunk. The
  // fixed seed gives the same body in each run.
  DownloadTest() : rt_(2), body_(random_bytes(3 * 1024 * 1024 + 17, 5)) {}

  // Not part of the constructor, because a fatal gtest assertion needs a function that returns
  // void.
  void start_site() {
    const fs::path root = dir_.path() / "site";
    fs::create_directories(root / "files");
    write_file(root / "files" / "archive.zip", body_);
    // /moved reaches the archive through a redirect, and /empty answers with a success status that
    // is not 200.
    auto started = Nginx::start(test_support::NginxConfig{.root = root,
                                                          .server = R"(
    location = /moved { return 302 /files/archive.zip; }
    location = /empty { return 204; }
)",
                                                          .tls_cert = {},
                                                          .tls_key = {}});
    ASSERT_TRUE(started.has_value()) << started.error().render();
    site_ = std::move(*started);
  }

  Result<void> fetch(const std::string& url, std::shared_ptr<RecordingObserver> observer,
                     DownloadOptions options = {}) {
    return runtime::test::block_on(rt_.rt(), download(url, destination(), std::move(observer), std::move(options)));
  }
  fs::path destination() const { return dir_.path() / "dep.download.zip"; }

  runtime::test::CurrentRuntime rt_;
  TempDir dir_;
  std::string body_;
  std::unique_ptr<Nginx> site_;
};

TEST_F(DownloadTest, WritesTheBodyAndReportsEveryByte) {
  start_site();
  // Both paths must look the same to the observer: the redirect is followed silently, so Started
  // carries the size of the file and not that of the 302 response.
  for (const std::string path : {"/files/archive.zip", "/moved"}) {
    auto observer = std::make_shared<RecordingObserver>();
    auto got = fetch(site_->url(path), observer);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().render();
    EXPECT_TRUE(read_file(destination()) == body_) << path;
    const auto lines = observer->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Started " + std::to_string(body_.size()));
    const auto progress = observer->progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().processed_bytes, body_.size());
    EXPECT_EQ(progress.back().percentage, 100.0F);
    // Strictly greater, so a report repeated with an unchanged count fails as well as one that
    // goes back.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].processed_bytes, progress[i - 1].processed_bytes);
  }
}

// Progress is offered, never waited for: a receiver that takes nothing only
// thins out the reports.
TEST_F(DownloadTest, ObserverWithoutRoomDoesNotHoldTheCopy) {
  start_site();
  auto observer = std::make_shared<RecordingObserver>(
      RecordingObserver::Options{.started_delay = std::chrono::milliseconds(0), .progress_jammed = true});
  auto got = fetch(site_->url("/files/archive.zip"), observer);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_TRUE(read_file(destination()) == body_);
  // The jammed channel has room for one report: the first offer may be recorded, each later one is
  // dropped. No report at all passes too.
  EXPECT_LE(observer->progress().size(), 1u);
}

TEST_F(DownloadTest, StatusOtherThan200LeavesTheDestinationAlone) {
  start_site();
  for (const auto& [path, status] : {std::pair{"/missing.zip", 404}, std::pair{"/empty", 204}}) {
    // Written again in each pass. A download that opened its destination before looking at the
    // status would have truncated this text.
    write_file(destination(), "previous attempt");
    auto observer = std::make_shared<RecordingObserver>();
    const std::string url = site_->url(path);
    auto got = fetch(url, observer);
    ASSERT_FALSE(got.has_value()) << path;
    // The chain runs from the outer context to the cause.
    EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"archiver-download-response url=" + url,
                                                             "http-status-error status=" + std::to_string(status)}));
    EXPECT_EQ(read_file(destination()), "previous attempt");
    EXPECT_TRUE(observer->lines().empty());
  }
  // The other half of the rule: where no file was, a refused status must not create one.
  fs::remove(destination());
  auto got = fetch(site_->url("/missing.zip"), std::make_shared<RecordingObserver>());
  EXPECT_THAT(test_support::failure_text(got), HasSubstr("http-status-error status=404"));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(DownloadTest, UnknownLengthGivesStartedZeroAndNoProgress) {
  // Without a Content-Length only the closing of the connection ends the body, so the total is
  // unknown when Started is sent.
  ScriptedServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody without a length");
  auto observer = std::make_shared<RecordingObserver>();
  auto got = fetch(server.url("/a.zip"), observer);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(read_file(destination()), "body without a length");
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"Started 0"});
  ASSERT_EQ(server.requests().size(), 1u);
  // The request asks for the body without a content coding, so the bytes saved are the archive's
  // own.
  EXPECT_NE(server.requests()[0].find("Accept-Encoding: identity\r\n"), std::string::npos) << server.requests()[0];
}

TEST_F(DownloadTest, StalledBodyFailsWithinTheReadLimit) {
  // 100 bytes are announced, 10 are sent and the connection stays open. Neither the end of the
  // body nor a close arrives, which leaves the stall limit to end the read.
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", /*hold_open=*/true);
  auto observer = std::make_shared<RecordingObserver>();
  DownloadOptions options;
  options.http.limits.stall = std::chrono::seconds(1);
  const std::string url = server.url("/a.zip");
  auto got = fetch(url, observer, options);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "archiver-download-read url=" + url);
  // Unlike a refused status, this failure comes after the file was opened, and the 10 bytes
  // received stay in it.
  EXPECT_EQ(read_file(destination()), "0123456789");
  EXPECT_EQ(observer->lines(), (std::vector<std::string>{"Started 100", "Progress 10/100"}));
}

TEST_F(DownloadTest, RefusedConnectionFailsSending) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/a.zip";
  auto got = fetch(url, std::make_shared<RecordingObserver>());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "archiver-download-send url=" + url);
  // No response arrived, so the destination was never created.
  EXPECT_FALSE(fs::exists(destination()));
}

}  // namespace
}  // namespace quenlo::service::archiver
