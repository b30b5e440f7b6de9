#pragma once
// Local servers and key material for the HTTP tests: nginx run unprivileged
// on 127.0.0.1 with its own prefix, a scripted server for what nginx cannot
// do (record requests, never answer), and openssl-made keys and certificates.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::test_support {

// Runs a program found on PATH (or in /usr/sbin) to its end; fails with its
// standard error unless it exits 0.
Result<void> run_program(std::string_view name, const std::vector<std::string>& args);

// A loopback port nothing listens on at the moment of the call.
std::uint16_t unused_port();

struct NginxConfig {
  std::filesystem::path root;
  // Directives inside the server block (locations and the like).
  std::string server;
  // With both set, the server speaks TLS.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
};

class Nginx {
 public:
  // Starts nginx on a free high port and returns once it accepts connections.
  static Result<std::unique_ptr<Nginx>> start(const NginxConfig& config);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path) const;

 private:
  Nginx() = default;
  TempDir prefix_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// Accepts connections on 127.0.0.1, records each request (head and body) and
// answers it with `response` as raw bytes, then closes the connection, or
// keeps it open and silent with `hold_open` (an empty response: a server that
// never answers) until the server is destroyed.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string response, bool hold_open = false);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string response_;
  bool hold_open_ = false;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An Ed25519 key made by `openssl genpkey` in `dir`.
struct SigningKey {
  std::filesystem::path private_pem;
  std::string public_pem;
};
Result<SigningKey> make_signing_key(const std::filesystem::path& dir);
// Base64 of the signature `openssl pkeyutl -sign -rawin` makes over the file.
Result<std::string> sign_file(const SigningKey& key, const std::filesystem::path& file);

// Writes `text` to `file` with its signature beside it (`file` + ".signature",
// ending in a newline) and returns the signature. The signature file's time
// is set `seconds_ahead` from now: nginx's ETag is the time in seconds and
// the size, so files published in one second need their own times.
Result<std::string> publish_signed(const std::filesystem::path& file, std::string_view text, const SigningKey& key,
                                   int seconds_ahead);

// A certificate authority and a server certificate it signed, for 127.0.0.1 and localhost.
struct TestTls {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
Result<TestTls> make_test_tls(const std::filesystem::path& dir);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace quenlo::test_support
