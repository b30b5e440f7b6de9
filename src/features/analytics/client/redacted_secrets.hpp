#pragma once
// The secrets the process holds, added where each is read or created; every
// analytics body has them replaced before it is filtered, keyed or sent.
// Header-only and free of the client, so that the stores holding a secret
// can register it.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quenlo::features::analytics::client {

class RedactedSecrets {
 public:
  void add(std::string secret) {
    if (secret.empty()) return;
    std::lock_guard lock(mutex_);
    if (std::ranges::find(secrets_, secret) == secrets_.end()) secrets_.push_back(std::move(secret));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return secrets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

}  // namespace quenlo::features::analytics::client
