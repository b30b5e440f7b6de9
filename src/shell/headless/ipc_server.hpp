#pragma once
// The headless shell's IPC bridge: a Unix stream socket speaking JSON lines.
//
//   request   {"id":1,"window":"main","cmd":"feature_x","args":{...}}
//             {"id":2,"window":"main","cmd":"feature_y","bytes":"<base64>"}
//   answer    {"id":1,"ok":<value>}  or  {"id":1,"err":"<text>"}
//   attach    {"id":3,"window":"popover"}   (no "cmd"; answered {"id":3,"ok":null})
//   event     {"event":"<name>","payload":<value>}
//   hand-over {"handover":{...}}   (see handover.hpp; answered {"handover":"ok"})
//
// "id" is an integer or a string and is echoed as sent; "args" (an object)
// and "bytes" (strict standard Base64, padded) are exclusive, and without
// either the arguments are {}. A connection belongs to every window label it
// has named in a request; events emitted to all windows reach every
// connection, events emitted to one window reach the connections that named
// it. A line that is not a valid request (also one longer than the limit) is
// answered {"id":<id or null>,"err":"invalid request: ..."} and the
// connection stays open; so is a line holding a raw NUL byte, a window name
// longer than max_window_name_bytes, a window beyond
// max_windows_per_connection, and arguments nested beyond codec::max_depth
// ("invalid request: recursion limit exceeded"; the part too deep is never
// built). Blank lines are ignored; a final "\r" is dropped; a last line
// without a newline is answered at end of input.
//
// One client cannot make the process hold more than a few answers for it:
// once max_requests_in_flight of its calls are not answered and written yet,
// or output_pause_bytes of output wait for it, its socket is not read until
// that drains (a client that wants more at once opens more connections).
// Answers are never dropped for being large; events that a client leaves
// unread beyond max_event_bytes end its connection, except states
// (Delivery::state), of which those a newer one replaced give way. A client
// only shows states, so each connection paces them (shell/state_pacer.hpp):
// a burst of states reaches it as the newest at most every 50 ms per name
// and 4 MB/s in all, the last one always. Calls of a connection that is gone
// are not started, and their answers not built.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "shell/headless/handover.hpp"
#include "shell/ipc.hpp"

namespace boost::asio {
class io_context;
}

namespace quenlo::shell::headless {

inline constexpr std::size_t max_line_bytes = 16u << 20;
inline constexpr std::size_t max_requests_in_flight = 2;
inline constexpr std::size_t output_pause_bytes = 4u << 20;
inline constexpr std::size_t max_event_bytes = 16u << 20;
inline constexpr std::size_t max_window_name_bytes = 256;
inline constexpr std::size_t max_windows_per_connection = 64;

// How an event reaches a client: `every` one, or, for a whole `state` of
// which only the newest counts, paced, and without those a newer one of the
// same name replaced once max_event_bytes wait.
enum class Delivery { every, state };

class IpcServer {
 public:
  // Hands a call over to be dispatched; called on an I/O thread. `wanted`
  // turns false once the connection is gone: a call that has not started by
  // then need not run, its answer would be dropped.
  using Submit = std::function<void(Invoke, std::function<bool()> wanted)>;

  // Prepares `dir` (see prepare_private_dir) and takes the instance lock
  // (dir/instance.lock, see lock_file_name): while another process holds it,
  // refuses whatever the socket file does. With the lock, a socket file left
  // there is stale: it is replaced, and dir/ipc.sock listens with mode 0600.
  static Result<std::shared_ptr<IpcServer>> start(boost::asio::io_context& io, const std::filesystem::path& dir,
                                                  Submit submit);
  ~IpcServer();

  const std::filesystem::path& socket_path() const;

  // Sends an event to every connection, or to those that named `target`. From any thread.
  void broadcast(std::optional<std::string_view> target, std::string_view event, const JsonText& payload,
                 Delivery delivery = Delivery::every);

  // Takes a second launch's hand-over; called on an I/O thread, must not
  // block. Without a sink the hand-over is refused.
  using HandoverSink = std::function<Result<void>(Handover)>;
  void on_handover(HandoverSink sink);

  // Stops accepting, closes every connection, removes the socket file and
  // releases the instance lock.
  void stop();

  struct Core;

 private:
  IpcServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::shell::headless
