/*
 * Turns the bootstrap's start and the terminal opener into command answers, cutting each failure
 * down to one text.
 */
#include "features/bootstrap/commands.hpp"

#include "features/bootstrap/bootstrapper.hpp"
#include "platform/terminal.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::bootstrap::commands {

// The shared_ptr is taken by value, so the coroutine's frame keeps the bootstrapper alive across
// the co_await.
runtime::Task<Result<bool>> initialise(std::shared_ptr<Bootrstrapper> bootstrapper) {
  auto cached = co_await bootstrapper->initialise();
  if (!cached) co_return fail(cached.error().message());
  co_return *cached;
}

runtime::Task<Result<bool>> open_terminal() {
  auto open = [] { return platform::terminal::open_terminal(); };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened) {
    ignore_error(opened, "the command answers its own text");
    co_return fail("bootstrapper-open-terminal");
  }
  co_return *opened;
}

}  // namespace quenlo::features::bootstrap::commands
