#pragma once
// An application without windows, for code that needs only the app's managed
// state. Not final: a test may override `deliver` to keep what was emitted.
#include <memory>
#include <optional>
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

}  // namespace quenlo::test_support
