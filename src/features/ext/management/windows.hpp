#pragma once
// Openers of the debug-traces window and of the settings window's jobs
// history page: the window work runs on the main thread, the callers only
// learn whether it could be handed there.
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext {

// Opens, or brings forward, the debug-traces window at the job. Fails with
// "show-debug-traces main-thread job_id=<id or none>" when the main thread
// cannot take the work.
Result<void> show_debug_traces_window(shell::App& app, std::optional<std::string> job_id);
// The work itself; reports its failures as "show-debug-traces-error job_id=…".
void show_debug_traces_window_on_main_thread(shell::App& app, const std::optional<std::string>& job_id);

namespace management::windows {

// Each byte that is a control, space, '"', '#', '&', '+', '=', '?', 0x7F or
// above becomes "%XX"; the rest stays.
std::string percent_encode_query_value(std::string_view value);
// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a space
// becomes '+', every other byte "%XX".
std::string form_encode(std::string_view value);

runtime::Task<Result<void>> show_debug_traces_window_command(std::string job_id, shell::App& app);
runtime::Task<Result<void>> show_jobs_history_window(std::optional<std::string> extension_name, shell::App& app);

}  // namespace management::windows

}  // namespace quenlo::features::ext
