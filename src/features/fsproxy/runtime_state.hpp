#pragma once
// Where the file proxy listens and the secret that signs its URLs. Both are
// new on every start and never stored or logged.
#include <string>

namespace quenlo::features::fsproxy {

struct RuntimeState {
  std::string endpoint;  // "internal/fs_proxy_endpoint_" + 10 random characters
  std::string secret;    // "fs_proxy_secret_" + 64 random characters

  static RuntimeState generate();
};

}  // namespace quenlo::features::fsproxy
