#pragma once
// The ffmpeg runs that the web UI starts itself: one current run whose output
// lines and end reach every window as events, and which can be stopped.
// These runs are no jobs: no traces, no concurrency limit.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/osexec/process.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ffmpegremote {

inline constexpr std::string_view kOutputEvent = "frontend-remote-ffmpeg-output";

// The payload of kOutputEvent: an object whose first key "type" names the variant.
namespace output_event {
struct Stdout {
  std::string line;
  bool operator==(const Stdout&) const = default;
};
struct Stderr {
  std::string line;
  bool operator==(const Stderr&) const = default;
};
struct Exit {
  ext::jsbridge::models::ExitOutput output;
  bool killed = false;
  bool operator==(const Exit&) const = default;
};
template <class = void>
auto describe(codec::of<Stdout>) { return codec::record("Stdout", codec::field("line", &Stdout::line)); }
template <class = void>
auto describe(codec::of<Stderr>) { return codec::record("Stderr", codec::field("line", &Stderr::line)); }
template <class = void>
auto describe(codec::of<Exit>) {
  return codec::record("Exit", codec::field("output", &Exit::output), codec::field("killed", &Exit::killed));
}
}  // namespace output_event
using OutputEventPayload = std::variant<output_event::Stdout, output_event::Stderr, output_event::Exit>;
namespace output_event {
template <class = void>
auto describe(codec::of<OutputEventPayload>) {
  return codec::tagged("type", "OutputEventPayload", codec::variant<Stdout>("stdout"),
                       codec::variant<Stderr>("stderr"), codec::variant<Exit>("exit"));
}
}  // namespace output_event

namespace state {

// The current run: the web UI's id for it and its process's kill channel.
struct Task {
  std::string task_id;
  runtime::Sender<service::osexec::process::KillRequest> control;
};

// One slot, at most one run. Every start and kill takes a newer generation;
// a run registers only while its generation is still the newest, so a kill
// always reaches every run started before it.
class State {
 public:
  // A copy of the current run, or none.
  std::optional<Task> current() const;
  // Replaces the slot's content.
  void set_current(std::optional<Task> task);
  // Empties the slot and makes every run that has not registered yet stale.
  std::optional<Task> take_and_advance(std::uint64_t* generation = nullptr);
  // Registers the run when `generation` is the newest; false when stale.
  bool register_if_newest(std::uint64_t generation, Task task);

 private:
  mutable std::mutex mutex_;
  std::optional<Task> slot_;
  std::uint64_t generation_ = 0;
};

}  // namespace state

class Executor {
 public:
  Executor(shell::App& app, service::ffmpeg::Ffmpeg ffmpeg);
  static std::shared_ptr<Executor> managed(const shell::App& app);

  // Stops the current run in the background and starts this one in the
  // background; returns at once.
  void start(std::string task_id, std::vector<std::string> args) const;
  // Takes the current run out of the slot and asks its process to be killed;
  // returns once the request is handed over. No run: nothing.
  runtime::Task<void> kill() const;
  // The current run, or none.
  std::optional<state::Task> current() const { return state_->current(); }
  // Emits one payload to every window.
  void emit_output(const OutputEventPayload& payload) const;

  const service::ffmpeg::Ffmpeg& ffmpeg() const { return ffmpeg_; }
  shell::App& app() const { return *app_; }

 private:
  friend runtime::Task<void> execute(Executor executor, std::uint64_t generation, std::string task_id,
                                     std::vector<std::string> args);
  shell::App* app_;
  service::ffmpeg::Ffmpeg ffmpeg_;
  std::shared_ptr<state::State> state_;
};

// One background run: start ffmpeg, register it, forward its output. A run
// that cannot start is reported as "frff-execute-error".
runtime::Task<void> execute(Executor executor, std::uint64_t generation, std::string task_id,
                            std::vector<std::string> args);

}  // namespace quenlo::features::ffmpegremote
