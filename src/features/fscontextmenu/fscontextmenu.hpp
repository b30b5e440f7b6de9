#pragma once
// The file managers' three actions (compress, compress next to the
// originals, open in the program) arrive as a launch argument
// --fs-context-menu=<user data> with the selected paths. Each becomes one
// request on a bounded channel; one task hands the requests to the
// media-files queue one at a time, in order.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::fscontextmenu {

inline constexpr std::size_t kChannelCapacity = 256;
inline constexpr std::string_view kOpenFiles = "com.quenlo.fs.contextmenu.open_files";
inline constexpr std::string_view kCompress = "com.quenlo.fs.contextmenu.compress";
inline constexpr std::string_view kCompressHere = "com.quenlo.fs.contextmenu.compress_here";

namespace request {
struct OpenFiles {
  std::vector<std::string> paths;
};
struct Compress {
  std::vector<std::string> paths;
};
struct CompressHere {
  std::vector<std::string> paths;
};
struct Error {
  std::string text;
};
}  // namespace request

using FsContextMenuRequest = std::variant<request::OpenFiles, request::Compress, request::CompressHere, request::Error>;
using RequestSender = runtime::Sender<FsContextMenuRequest>;
using RequestReceiver = runtime::Receiver<FsContextMenuRequest>;

// The request that the user data names; anything else is an Error with
// "unknown_action " and the text.
FsContextMenuRequest request_for(std::string_view user_data, std::vector<std::string> paths);

class Handler {
 public:
  explicit Handler(shell::App& app);
  shell::App& app() const { return app_; }
  // Never waits: false when the channel is full or its task has ended (the
  // request is then lost, unreported).
  bool send(FsContextMenuRequest request) const;
  // The receiving end, once.
  std::optional<RequestReceiver> take_receiver();

 private:
  Handler(shell::App& app, std::pair<RequestSender, RequestReceiver> ends);
  shell::App& app_;
  RequestSender sender_;
  std::mutex mutex_;
  std::optional<RequestReceiver> receiver_;  // guarded by mutex_
};

// Hands each request to the media-files queue; ends when every sender is gone.
runtime::Task<void> run_requests(shell::App& app, RequestReceiver requests);

// To analytics and to the web UI's error display (key: the id).
void report_error(shell::App& app, std::string_view id, const Error& error);

// The request for the running app's provider, if it is installed.
bool send_request(shell::App& app, std::string_view user_data, std::vector<std::string> paths);

// Registers the handler with its channel; requests sent from here on wait in
// the channel for the provider.
void install_handler(const corvane::install::Setup& setup);
// The provider: takes the receiving end and starts run_requests. A failure is
// reported as "fscontextmenu-handler-init-error" and the setup goes on.
void install_provider(const corvane::install::Setup& setup);

}  // namespace quenlo::features::fscontextmenu
