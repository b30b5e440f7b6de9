#pragma once
// An analytics client that keeps the window events it is handed, as
// "<label> <event type as JSON>".
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/analytics/client/client.hpp"

namespace quenlo::features::analytics::test {

class WindowEventsClient final : public client::Client {
 public:
  runtime::Task<Result<void>> capture(events::Event event) override {
    if (const auto* window = std::get_if<events::WindowEvent>(&event.kind)) {
      std::lock_guard lock(mutex_);
      seen_.push_back(window->label + " " + std::string(codec::to_json_text(window->event_type)));
    }
    co_return Result<void>{};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace quenlo::features::analytics::test
