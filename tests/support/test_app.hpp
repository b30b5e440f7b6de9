#pragma once
// An application without windows, for code that needs only the app's managed
// state. Not final: a test may override `deliver` to keep what was emitted.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace quenlo::test_support {

class TestApp : public shell::App {
 public:
  ~TestApp() override { wind_down(); }
  Result<int> run() override { return 0; }
  void exit(int) override {}
  Result<std::shared_ptr<shell::Window>> create_window(shell::WindowOptions) override { return fail("no windows"); }
  std::shared_ptr<shell::Window> get_window(std::string_view) const override { return nullptr; }
  std::vector<std::shared_ptr<shell::Window>> windows() const override { return {}; }

 protected:
  void deliver(std::optional<std::string_view>, std::string_view, const shell::JsonText&) override {}
};

// Keeps the codes the loop was told to end with and the ids of the reports.
class ExitRecordingApp : public TestApp {
 public:
  ExitRecordingApp() {
    set_report_sink([this](std::string_view id, const Error&, const nlohmann::json*) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(id);
    });
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> exits_;
  std::vector<std::string> reports_;
};

// Keeps each report as "<id> <message>", then " <payload>" when it has one.
class ReportingApp : public TestApp {
 public:
  ReportingApp() {
    set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json* payload) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::string(id) + " " + error.message() + (payload ? " " + payload->dump() : ""));
    });
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

}  // namespace quenlo::test_support
