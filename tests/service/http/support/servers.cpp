#include "service/http/support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "codec/base64.hpp"

namespace quenlo::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Directories in PATH win, because the two sbin ones are appended after them. With PATH unset the
// list is ":/usr/sbin:/sbin", whose empty first entry is skipped.
std::optional<fs::path> find_program(std::string_view name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Port and address are stored in network byte order. Port 0 makes bind() pick a free port, which
// the caller must read back with getsockname().
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The probe sends nothing and closes at once; only the result of connect() counts.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Every path nginx writes to lies under `prefix`, so it needs no rights to system directories.
// With daemon and master process off, the started child is itself the serving process, and signals
// sent to it reach the server.
std::string nginx_conf(const fs::path& prefix, const NginxConfig& config, std::uint16_t port) {
  const bool tls = !config.tls_cert.empty() && !config.tls_key.empty();
  const std::string p = prefix.string();
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "error_log " + p + "/error.log warn;\npid " + p + "/nginx.pid;\n";
  conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
  // Gives one line for each kind of temporary file, for example "proxy_temp_path <prefix>/proxy;".
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + p + "/" + temp + ";\n";
  conf += "  default_type text/plain;\n  types { application/json json; }\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
  conf += "    server_name localhost;\n    root " + config.root.string() + ";\n";
  if (tls) {
    conf += "    ssl_certificate " + config.tls_cert.string() + ";\n";
    conf += "    ssl_certificate_key " + config.tls_key.string() + ";\n";
  }
  // The caller's directives go in verbatim, so each must bring its own semicolon or braces.
  conf += config.server + "\n  }\n}\n";
  return conf;
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an error. Nginx::start() uses this when
// nginx exits before it has made its log.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<void> run_program(std::string_view name, const std::vector<std::string>& args) {
  const auto exe = find_program(name);
  if (!exe) return fail(std::string(name) + " not found");
  // Holds the child's standard error, so it must live until stderr_text() has been read below.
  TempDir scratch;
  ProcessOptions options{.exe = *exe, .args = args, .env = {}, .stderr_file = scratch.path() / "stderr", .cwd = {}};
  auto child = TRY(ChildProcess::start(options));
  const auto status = child.wait();
  if (status != 0) return fail(std::string(name) + " failed: " + child.stderr_text());
  return {};
}

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // The socket is bound but never listens; getsockname() then replaces the 0 in `addr` with the
  // port the system chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------- nginx

Result<std::unique_ptr<Nginx>> Nginx::start(const NginxConfig& config) {
  const auto exe = find_program("nginx");
  if (!exe) return fail("nginx not found: run scripts/setup");
  std::string last_log;
  // Another process may take the chosen port first: then try another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The constructor is private, so make_unique cannot be used. A failed attempt destroys this
    // object at the end of the iteration, which stops its child before the next one starts.
    std::unique_ptr<Nginx> server(new Nginx());
    server->port_ = unused_port();
    server->tls_ = !config.tls_cert.empty();
    const fs::path prefix = server->prefix_.path();
    write_file(prefix / "nginx.conf", nginx_conf(prefix, config, server->port_));
    ProcessOptions options{.exe = *exe,
                           .args = {"-p", prefix.string() + "/", "-c", (prefix / "nginx.conf").string(), "-e",
                                    (prefix / "error.log").string()},
                           .env = {},
                           .stderr_file = prefix / "stderr.log",
                           .cwd = {}};
    server->child_ = std::make_unique<ChildProcess>(TRY(ChildProcess::start(options)));
    const auto deadline = std::chrono::steady_clock::now() + default_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(server->port_)) return server;
      // A child that has exited will never accept, so its log is examined now instead of at the
      // deadline.
      if (!server->child_->running()) break;
      std::this_thread::sleep_for(10ms);
    }
    // Must be read while `server` still exists, since both logs lie in its prefix directory.
    last_log = read_file(prefix / "error.log") + server->child_->stderr_text();
    // Only a lost race for the port is worth another attempt; a bad configuration would fail the
    // same way again.
    if (last_log.find("Address already in use") == std::string::npos) break;
  }
  return fail("nginx did not start: " + last_log);
}

// SIGQUIT asks nginx to finish open requests first, and SIGKILL follows only if it outlasts the
// timeout. `child_` is null when start() failed before launching the process.
Nginx::~Nginx() {
  if (child_ && child_->signal(SIGQUIT) && !child_->wait(default_timeout)) child_->signal(SIGKILL);
}

// Nothing is put between port and path, so `path` needs its leading slash.
std::string Nginx::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// ---------------------------------------------------------------- scripted server

ScriptedServer::ScriptedServer(std::string response, bool hold_open)
    : response_(std::move(response)), hold_open_(hold_open || response_.empty()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listener and the pipe at once. Clients may connect as
  // soon as the constructor returns: the system queues them until the thread accepts.
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes serve() from whichever poll it is in. The descriptors are closed only after the
// join, as the thread uses them until then.
ScriptedServer::~ScriptedServer() {
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy taken under the lock, since serve() may append at the same time.
std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Handles one connection at a time and one request on each, so `requests_` is in the order of
// acceptance and further clients wait in the listen queue.
void ScriptedServer::serve() {
  std::vector<int> held;
  // Waits for `fd` or the stop signal; false on stop.
  auto wait_for = [this](int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
      if (errno != EINTR) return false;
    // Stop wins even when `fd` is readable too. The stop byte is never read from the pipe, so once
    // it is there each later call returns false as well, which ends the inner loop and then the
    // outer one.
    return (fds[1].revents & POLLIN) == 0;
  };
  while (wait_for(listener_)) {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    // The total size is unknown until the head is complete; npos keeps the loop reading until
    // then.
    std::size_t wanted = std::string::npos;
    char buf[4096];
    while (request.size() < wanted && wait_for(conn)) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::size_t length = 0;
        std::string head = request.substr(0, head_end);
        // Header names are case-insensitive, so the search runs on a lowered copy and the recorded
        // request keeps its bytes.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a header line.
        // "\r\ncontent-length:" is 17 characters, and strtoul skips the space after it. Without
        // the header the length stays 0 and the request ends with its head.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        // For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", head_end is 34, so 34 + 4 + 5 =
        // 43 bytes are wanted.
        wanted = head_end + 4 + length;
      }
    }
    {
      // Recorded before the answer goes out, so a client that has its response will find its
      // request in requests(). A request cut short by a close or a stop is recorded as far as it
      // came.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::size_t sent = 0;
    while (sent < response_.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(conn, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (hold_open_) {
      // Closing would tell the client the response is over, so the descriptor is kept until
      // serve() ends.
      held.push_back(conn);
      continue;
    }
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
  for (int fd : held) ::close(fd);
}

// ---------------------------------------------------------------- keys and certificates

Result<SigningKey> make_signing_key(const fs::path& dir) {
  SigningKey key{.private_pem = dir / "signing.key", .public_pem = {}};
  TRY(run_program("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key.private_pem.string()}));
  const fs::path public_path = dir / "signing.pub";
  TRY(run_program("openssl", {"pkey", "-in", key.private_pem.string(), "-pubout", "-out", public_path.string()}));
  key.public_pem = read_file(public_path);
  return key;
}

// The raw signature is binary and passes through a temporary file beside `file`, removed once it
// has been read.
Result<std::string> sign_file(const SigningKey& key, const fs::path& file) {
  const fs::path out = file.string() + ".raw-signature";
  TRY(run_program("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key.private_pem.string(), "-in",
                              file.string(), "-out", out.string()}));
  const std::string raw = read_file(out);
  fs::remove(out);
  return codec::base64_encode(raw);
}

Result<std::string> publish_signed(const fs::path& file, std::string_view text, const SigningKey& key,
                                   int seconds_ahead) {
  fs::create_directories(file.parent_path());
  write_file(file, text);
  // sign_file() reads from disk, so the text has to be written first.
  std::string signature = TRY(sign_file(key, file));
  const fs::path signature_file = file.string() + ".signature";
  write_file(signature_file, signature + "\n");
  // Comes after the write, which would reset the time. Two calls within one second, with 0 and 1
  // ahead, get times in different seconds.
  fs::last_write_time(signature_file, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_ahead));
  return signature;
}

// The authority comes first, since its key signs the server's request in the last step. The keys
// are left unencrypted (-nodes) so that no step asks for a passphrase. The authority's key, the
// request and the extension file stay in `dir` but are not returned.
Result<TestTls> make_test_tls(const fs::path& dir) {
  TestTls tls{.ca_cert = dir / "ca.pem", .server_cert = dir / "server.pem", .server_key = dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  TRY(run_program("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", ca_key, "-out", tls.ca_cert.string(), "-days", "2", "-subj",
                              "/CN=Quenlo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                              "keyUsage=critical,keyCertSign,cRLSign"}));
  TRY(run_program("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              tls.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"}));
  // Clients check the address against subjectAltName, so the IP has to be listed there and not
  // just as the common name.
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
  TRY(run_program("openssl", {"x509", "-req", "-in", csr, "-CA", tls.ca_cert.string(), "-CAkey", ca_key,
                              "-set_serial", "1", "-days", "2", "-extfile", ext, "-out",
                              tls.server_cert.string()}));
  return tls;
}

}  // namespace quenlo::test_support
