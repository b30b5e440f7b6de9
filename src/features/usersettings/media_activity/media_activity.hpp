#pragma once
// What the sleep prevention reads of the media-files queue: its combined
// status over all files, reduced to idle, busy or done.
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "features/mf/status.hpp"
#include "features/usersettings/prevent_app_sleep.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings::media_activity {

using prevent_app_sleep::ProcessingActivity;

// A batch that finished with differing values counts as busy until the status
// changes again.
ProcessingActivity activity_of(const mf::MediaFilesProcessingStatus& status);
// A "media-handler-combined-state-all" payload; none for "" and "{}".
Result<std::optional<ProcessingActivity>> parse(std::string_view payload);
// Registers the queue's reading over the managed media-files handler.
void install(shell::App& app);

}  // namespace quenlo::features::usersettings::media_activity
