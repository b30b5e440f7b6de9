#pragma once
// dbus-monitor on the session bus, its output read as the child's standard
// error; and counting what it printed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/ipc_client.hpp"

namespace quenlo::e2e {

inline std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

struct DbusMonitor {
  test_support::TempDir dir;
  std::optional<test_support::ChildProcess> process;

  // Watches the messages of `match` (a match rule); returns once it does.
  void start(const std::string& match) {
    test_support::ProcessOptions options;
    options.exe = "/bin/sh";
    options.args = {"-c", "exec dbus-monitor --session \"" + match + "\" 1>&2"};
    options.stderr_file = dir.path() / "monitor";
    auto started = test_support::ChildProcess::start(options);
    ASSERT_TRUE(started) << started.error().render();
    process.emplace(std::move(*started));
    // It says so once it watches.
    ASSERT_TRUE(process->wait_for_stderr("member=NameLost")) << process->stderr_text();
  }
  std::string text() const { return process->stderr_text(); }
};

}  // namespace quenlo::e2e
