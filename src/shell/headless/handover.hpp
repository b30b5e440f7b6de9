#pragma once
// A second launch hands its arguments to the running instance over the
// socket instead of starting:
//
//   request   {"handover":{"argv":["a.mp4","quenlo://…"],"cwd":"/home/me"}}
//   answer    {"handover":"ok"}   or  {"handover":null,"err":"<text>"}
//
// The line is bounded (max_handover_args, max_handover_arg_bytes), and the
// sender gives up after its time limit whatever the other side does.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quenlo::shell::headless {

inline constexpr std::size_t max_handover_args = 4096;
inline constexpr std::size_t max_handover_arg_bytes = 64u << 10;
inline constexpr std::string_view handover_key = "handover";

struct Handover {
  std::vector<std::string> argv;  // without the program's name
  std::string cwd;

  bool operator==(const Handover&) const = default;
};

// The request line, newline included.
std::string handover_line(const Handover& handover);

// Reads the value of the "handover" key; refuses a wrong shape, a text with
// NUL, too many or too long arguments, and a working directory that is not
// absolute.
Result<Handover> read_handover(const nlohmann::json& value);

// Whether another process holds dir/instance.lock now. Creates nothing.
bool instance_lock_held(const std::filesystem::path& dir);

// Connects to dir/ipc.sock, sends the hand-over and waits for its answer;
// connecting, writing and waiting all end by one deadline `limit` from now.
Result<void> send_handover(const std::filesystem::path& dir, const Handover& handover,
                           std::chrono::milliseconds limit);

}  // namespace quenlo::shell::headless
