/*
 * Runs one current ffmpeg process at a time and sends its output to the UI as events. Each start
 * or kill takes the current task out of the shared state and raises a generation counter; execute
 * then spawns the process and registers it only if its generation is still the newest. Copies of
 * an Executor share that state, so a run in the background and a later command see the same slot.
 * After spawning, one loop forwards output lines until the exit.
 */
#include "features/ffmpegremote/executor.hpp"

#include <utility>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ffmpegremote {

namespace process = service::osexec::process;
namespace models = ext::jsbridge::models;

// ---------------------------------------------------------------- state

namespace state {

std::optional<Task> State::current() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

void State::set_current(std::optional<Task> task) {
  std::optional<Task> old;  // dropped after the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(slot_, std::move(task));
}

// Empties the slot and raises the counter under one lock, so no run can register between the two.
// The caller gets the old task to kill, and the new generation if it passed a pointer.
std::optional<Task> State::take_and_advance(std::uint64_t* generation) {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (generation) *generation = generation_;
  return std::exchange(slot_, std::nullopt);
}

bool State::register_if_newest(std::uint64_t generation, Task task) {
  // Declared before the lock, so it is destroyed after the lock is released and the old task's
  // cleanup does not run under the mutex.
  std::optional<Task> old;
  std::lock_guard lock(mutex_);
  // With two quick starts the first holds generation 1 and the second 2. If the first registers
  // late, 1 is not 2, so it is refused and the slot stays as it is.
  if (generation != generation_) return false;
  old = std::exchange(slot_, std::move(task));
  return true;
}

}  // namespace state

// ---------------------------------------------------------------- executor

namespace {

models::ExitOutput exit_record(const process::ExitOutput& exit) {
  return std::visit(
      [](const auto& e) -> models::ExitOutput {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, process::ExitCode>) return models::exit_output::Code{e.code};
        else if constexpr (std::is_same_v<E, process::ExitSignal>) return models::exit_output::Signal{e.signal};
        else return models::exit_output::Failed{e.error};
      },
      exit);
}

// Asks the run's process to be killed; its own sender, so nothing else must live on.
runtime::Task<void> request_kill(runtime::Sender<process::KillRequest> control) {
  // A run that ends by itself is not taken out of the slot, so a later start or kill can send to a
  // finished process; that failed send is expected.
  ignore_error(co_await control.send(process::KillRequest{}), "a run that has ended has nothing to kill");
}

}  // namespace

Executor::Executor(shell::App& app, service::ffmpeg::Ffmpeg ffmpeg)
    : app_(&app), ffmpeg_(std::move(ffmpeg)), state_(std::make_shared<state::State>()) {}

std::shared_ptr<Executor> Executor::managed(const shell::App& app) { return app.state().get<Executor>(); }

void Executor::start(std::string task_id, std::vector<std::string> args) const {
  std::uint64_t generation = 0;
  // The generation is drawn here, before anything is spawned, so the order of the calls decides
  // which run is newest, not the order in which the tasks get to run.
  if (std::optional<state::Task> previous = state_->take_and_advance(&generation))
    (void)app_->spawn(request_kill(std::move(previous->control)));
  (void)app_->spawn(execute(*this, generation, std::move(task_id), std::move(args)));
}

runtime::Task<void> Executor::kill() const {
  // Raises the counter even when the slot is empty. A start that has not registered yet is then
  // refused and kills its own process.
  std::optional<state::Task> current = state_->take_and_advance();
  if (current) co_await request_kill(std::move(current->control));
}

void Executor::emit_output(const OutputEventPayload& payload) const {
  app_->emit(kOutputEvent, shell::JsonText(codec::to_json_text(payload)));
}

// Takes the Executor by value: the coroutine outlives the call to start, and its own copy keeps
// the shared state alive.
runtime::Task<void> execute(Executor executor, std::uint64_t generation, std::string task_id,
                            std::vector<std::string> args) {
  shell::App& app = executor.app();
  // Finding the program can suspend, which gives a later start or kill time to overtake this one;
  // hence the check after the spawn.
  auto program = co_await executor.ffmpeg().executable_path();
  if (!program) {
    app.report_error("frff-execute-error", program.error());
    co_return;
  }
  // The web UI's arguments go to ffmpeg as they are, each one argument: no shell.
  std::vector<std::string> full = co_await executor.ffmpeg().base_args(std::move(args));
  Result<process::Process> spawned = process::spawn(*program, full);
  if (!spawned) {
    // The command has already answered by now, so a failure can only go to the app's error report.
    app.report_error("frff-execute-error", spawned.error());
    co_return;
  }
  process::Process run = std::move(*spawned);
  // Keeps a copy of the control sender, so others can ask for a kill while this coroutine goes on
  // reading the events.
  state::Task task{.task_id = std::move(task_id), .control = run.control};
  // A start or kill came after this one's: it would never reach this process.
  if (!executor.state_->register_if_newest(generation, std::move(task))) co_await run.kill();

  // A run that was refused above comes through here as well, and its events are forwarded until
  // its exit arrives.
  while (true) {
    std::optional<process::ProcessEvent> event = co_await run.events.recv();
    // No event means the channel has closed; after a normal exit this is what ends the loop.
    if (!event) break;
    if (auto* out = std::get_if<process::Stdout>(&*event)) {
      executor.emit_output(output_event::Stdout{std::move(out->line)});
    } else if (auto* err = std::get_if<process::Stderr>(&*event)) {
      executor.emit_output(output_event::Stderr{std::move(err->line)});
    } else {
      // Exit is the one kind left after the two tests; std::get would throw on another, so a new
      // event kind needs its own branch.
      const auto& exit = std::get<process::Exit>(*event);
      executor.emit_output(output_event::Exit{exit_record(exit.exit), exit.killed});
      // Nothing follows an exit; a killed run stops listening at once.
      if (exit.killed) break;
    }
  }
}

}  // namespace quenlo::features::ffmpegremote
