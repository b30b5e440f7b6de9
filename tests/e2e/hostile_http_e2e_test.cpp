// The real binary's local HTTP server against careless and hostile clients:
// a chunked body is read as one with a Content-Length is, up to the same
// limit, and a crowd of connections that never send a whole request holds
// no other client out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

using test_support::raw_exchange;
using test_support::RawResponse;

constexpr size_t kBodyLimit = 2'097'152;  // of POST /v1/files
constexpr size_t kConnectionCap = 512;    // the program's
constexpr std::string_view kSecret = "hostile_Secret_42";

// The program with the HTTP API on and a known secret.
class HostileHttpE2e : public ::testing::Test {
 protected:
  // After the test entered its private session; fails the test when a step fails.
  void start() {
    program_.launch(home_.start(), home_.socket);
    ASSERT_TRUE(program_.client);
    const auto secret =
        program_.call("feature_usersettings_set_embedded_webserver_api_secret", {{"params", {{"secret", kSecret}}}});
    ASSERT_TRUE(secret.ok) << secret.text;
    const auto on = program_.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.text;
    const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
    port_ = static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }
  void TearDown() override {
    if (program_.client) program_.stop();
  }

  PrivateHome home_;
  Running program_;
  uint16_t port_ = 0;
};

std::string post_files(std::string_view framing) {
  return "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kSecret) +
         "\r\nContent-Type: application/json\r\n" + std::string(framing) + "\r\n";
}

// `body` in chunks of at most `piece` bytes, then the last chunk.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    std::array<char, 16> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), chunk.size(), 16).ptr;
    out.append(digits.data(), end).append("\r\n").append(chunk).append("\r\n");
    body.remove_prefix(chunk.size());
  }
  return out + "0\r\n\r\n";
}

TEST_F(HostileHttpE2e, AChunkedBodyIsAnsweredAsItsContentLengthFormIs) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Answers the handler gives without the queue being initialised.
  const std::string missing = R"({"files":[{"inputFileAbsolutePath":"/nonexistent/hostile.mp4"}]})";
  const std::string at_limit = missing + std::string(kBodyLimit - missing.size(), ' ');
  const struct {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"missing_file", missing, 400},
      {"not_json", "{", 400},
      {"no_files", "{}", 422},
      {"at_the_limit", at_limit, 400},
      {"past_the_limit", at_limit + " ", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse sized =
        raw_exchange(port_, post_files("Content-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body);
    const RawResponse in_chunks =
        raw_exchange(port_, post_files("Transfer-Encoding: chunked\r\n") + chunked(c.body, 16 * 1024));
    EXPECT_EQ(sized.status, c.status) << sized.body;
    EXPECT_EQ(in_chunks.status, sized.status) << in_chunks.body;
    EXPECT_EQ(in_chunks.body, sized.body);
    EXPECT_EQ(in_chunks.header("Content-Type"), sized.header("Content-Type"));
  }
}

// A connection opened without waiting and never given a whole request.
class HalfOpen {
 public:
  explicit HalfOpen(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    started_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
  }
  ~HalfOpen() {
    if (fd_ >= 0) ::close(fd_);
  }
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;

  // Waits until the connection is made, at most until `deadline`.
  bool connected(std::chrono::steady_clock::time_point deadline) const {
    if (!started_) return false;
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Open from the server's side at this moment: nothing came, not even its close.
  bool held() const {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool started_ = false;
};

// The flood and the program both need a descriptor per connection.
bool enough_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(HostileHttpE2e, AFloodOfHalfOpenConnectionsHoldsNoClientOut) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  constexpr size_t kFlood = 600;
  // Before the program starts, which inherits it.
  ASSERT_TRUE(enough_descriptors(2 * kFlood + 256));
  start();
  ASSERT_FALSE(HasFatalFailure());

  // More connections than the cap, silent ones and half heads, all held to
  // the end. Up to the cap they come in groups smaller than the listener's
  // queue, each group accepted before the next (a request on a connection of
  // its own is answered after them): a handshake that finds the queue full
  // is dropped, and the server would never see that connection.
  constexpr size_t kGroup = 64;
  std::vector<std::unique_ptr<HalfOpen>> flood;
  const auto deadline = std::chrono::steady_clock::now() + test_support::default_timeout;
  for (size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<HalfOpen>(port_));
    if ((i + 1) % kGroup != 0 && i + 1 != kFlood) continue;
    for (size_t j = i / kGroup * kGroup; j <= i; ++j) {
      ASSERT_TRUE(flood[j]->connected(deadline)) << j;
      if (j % 2 == 1) {
        ASSERT_TRUE(flood[j]->send("GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << j;
      }
    }
    if (i + 1 < kConnectionCap) {
      ASSERT_EQ(raw_exchange(port_, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status,
                404);
    }
  }

  // It waits less than a head deadline of 30 s would keep the places taken,
  // and far longer than an answer takes.
  test_support::RawConnection client(port_, "127.0.0.1", std::chrono::seconds(20));
  ASSERT_TRUE(client.send("GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          std::string(kSecret) + "\r\n\r\n"));
  const RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"files":{}})");
  // Answered while the flood was held, not once its head deadline had freed
  // the places: at most the places the newcomers needed were taken back, and
  // every other connection of the flood is still open.
  size_t held = 0;
  for (const auto& c : flood) held += c->held() ? 1 : 0;
  EXPECT_GE(held, kConnectionCap - 1);
}

}  // namespace
}  // namespace quenlo::e2e
