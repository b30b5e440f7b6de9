#pragma once
// The shell without a display: windows are state, the event loop is the
// runtime's main-thread queue, and the windows' IPC bridge is one private
// Unix socket (see ipc_server.hpp for its protocol).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fwd.hpp"
#include "shell/app.hpp"

namespace quenlo::shell::headless {

struct HeadlessOptions {
  bool ipc = true;                  // serve the IPC socket while running
  std::filesystem::path ipc_dir{};  // empty: ipc_directory_from_env()
  // Called with the socket's path once it accepts connections.
  std::function<void(const std::filesystem::path&)> on_ready{};
};

class HeadlessApp final : public App {
 public:
  // Construct on the main thread: the event loop runs on the constructing thread.
  explicit HeadlessApp(runtime::Runtime& runtime, HeadlessOptions options = {});
  ~HeadlessApp() override;

  Result<int> run() override;
  void exit(int code) override;

  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;

  // The save dialog (the managed shell::Dialogs) answers in order what was
  // queued here: a path, or a cancel; with nothing queued it fails.
  void queue_save_file_answer(std::optional<std::string> path);
  // The proposed names of the save dialogs shown so far.
  std::vector<std::string> save_file_requests() const;

  // Without a display nothing is opened: the URLs are kept, in order.
  Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened_urls() const;

  // The IPC socket while run() serves it; empty otherwise.
  std::filesystem::path socket_path() const;

 protected:
  void deliver(std::optional<std::string_view> target, std::string_view event, const JsonText& payload) override;
  void deliver_state(std::string_view event, const JsonText& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::headless
