#pragma once
// Collects the answers of calls made straight to the invoke handler.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/ipc.hpp"

namespace quenlo::commands::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::string text;  // as the window receives it
  std::string error() const { return ok || !value.is_string() ? std::string() : value.get<std::string>(); }
};

class Answers {
 public:
  shell::Reply route() {
    return shell::Reply([this](bool ok, const shell::JsonText& value) {
      std::lock_guard lock(mutex_);
      list_.push_back(Answer{ok, nlohmann::json::parse(value.str()), value.str()});
      cv_.notify_all();
    });
  }
  // The n-th answer (from 0) once it has arrived; nothing after the hang guard.
  std::optional<Answer> wait(std::size_t n = 0) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return list_.size() > n; })) return std::nullopt;
    return list_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return list_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> list_;
};

}  // namespace quenlo::commands::test
