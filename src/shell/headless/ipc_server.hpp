#pragma once
// The headless shell's IPC bridge: a Unix stream socket speaking JSON lines.
//
//   request   {"id":1,"window":"main","cmd":"feature_x","args":{...}}
//             {"id":2,"window":"main","cmd":"feature_y","bytes":"<base64>"}
//   answer    {"id":1,"ok":<value>}  or  {"id":1,"err":"<text>"}
//   attach    {"id":3,"window":"popover"}   (no "cmd"; answered {"id":3,"ok":null})
//   event     {"event":"<name>","payload":<value>}
//
// "id" is an integer or a string and is echoed as sent; "args" (an object)
// and "bytes" (strict standard Base64, padded) are exclusive, and without
// either the arguments are {}. A connection belongs to every window label it
// has named in a request; events emitted to all windows reach every
// connection, events emitted to one window reach the connections that named
// it. A line that is not a valid request (also one longer than the limit) is
// answered {"id":<id or null>,"err":"invalid request: ..."} and the
// connection stays open. Blank lines are ignored; a final "\r" is dropped.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "shell/ipc.hpp"

namespace boost::asio {
class io_context;
}

namespace quenlo::shell::headless {

inline constexpr std::size_t max_line_bytes = 16u << 20;

class IpcServer {
 public:
  // Hands a call over to be dispatched; called on an I/O thread.
  using Submit = std::function<void(Invoke)>;

  // Prepares `dir` (see prepare_private_dir), removes a stale socket file,
  // and listens on dir/ipc.sock with mode 0600. Refuses to take over a
  // socket on which another process still accepts connections.
  static Result<std::shared_ptr<IpcServer>> start(boost::asio::io_context& io, const std::filesystem::path& dir,
                                                  Submit submit);
  ~IpcServer();

  const std::filesystem::path& socket_path() const;

  // Sends an event to every connection, or to those that named `target`. From any thread.
  void broadcast(std::optional<std::string_view> target, std::string_view event, const JsonText& payload);

  // Stops accepting, closes every connection and removes the socket file.
  void stop();

  struct Core;

 private:
  IpcServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::headless
