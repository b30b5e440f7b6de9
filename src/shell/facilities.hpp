#pragma once
// The shell's own operations that the web UI calls beside the program's IPC
// commands. Each call passes the context's permission check first; the
// operations our web UI uses have handlers here, and every other granted one
// answers "Command <key> not found".
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"

namespace quenlo::shell {

class App;

class FacilityCalls {
 public:
  // On the main thread, as every IPC call.
  void dispatch(App& app, Invoke call);
  std::size_t page_listener_count(std::string_view window, std::string_view event) const;

  // For the handlers.
  std::uint64_t add_page_listener(std::string window, std::string event);
  void remove_page_listener(std::string_view window, std::uint64_t id);

 private:
  struct PageListener {
    std::string window;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, PageListener> listeners_;
};

}  // namespace quenlo::shell
