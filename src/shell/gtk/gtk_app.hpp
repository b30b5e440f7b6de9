#pragma once
// The shell on GTK 3 and WebKitGTK: GLib's loop on the main thread, one
// window with one webview per shell window, the pages served from the
// application context, the pages' IPC bridge, and the same private socket as
// the headless shell (see headless/ipc_server.hpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/fwd.hpp"
#include "shell/app.hpp"

namespace quenlo::shell::gtk {

struct GtkOptions {
  bool ipc = true;                  // serve the IPC socket while running
  std::filesystem::path ipc_dir{};  // empty: headless::ipc_directory_from_env()
  // Called with the socket's path once it accepts connections.
  std::function<void(const std::filesystem::path&)> on_ready{};
};

class GtkApp final : public App {
 public:
  // Opens the display, preferring X11; on the thread that will run the loop,
  // before any GtkApp. Fails when no display can be opened.
  static Result<void> open_display();

  // Construct on the main thread, after open_display().
  explicit GtkApp(runtime::Runtime& runtime, GtkOptions options = {});
  ~GtkApp() override;

  Result<int> run() override;
  void exit(int code) override;

  std::optional<std::string> webview_version() const override;
  std::vector<Monitor> monitors() const override;
  std::optional<WindowPosition> pointer_position() const override;
  Result<void> open_url(std::string_view url) override;

  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;

  // The IPC socket while run() serves it; empty otherwise.
  std::filesystem::path socket_path() const;

 protected:
  void deliver(std::optional<std::string_view> target, std::string_view event, const JsonText& payload) override;
  void deliver_state(std::string_view event, const JsonText& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::gtk
