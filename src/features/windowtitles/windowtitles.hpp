#pragma once
// Every window carries its localised title: computed from its label, set on
// the open windows and told to their pages ("window-title-changed"), and set
// again after every configuration-change notice.
#include <string>
#include <string_view>

#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::windowtitles {

inline constexpr std::string_view kTitleChangedEvent = "window-title-changed";

// The localiser's text of the label's title message; a label that names no
// window of ours is reported ("window-title-unknown-window-id") and gets the
// application's short name. Never fails.
std::string title_for_window(const shell::App& app, std::string_view label);

// On the main thread: titles each configured window that exists (main,
// settings, debug traces, media preview, popover, in that order) and tells
// its page. Stops at the first failure.
Result<void> refresh_window_titles(shell::App& app);

// Until the channel closes: after each notice, of any kind, hands a refresh
// to the main thread.
runtime::Task<void> refresh_titles_on_config_change(shell::App& app,
                                                    runtime::Receiver<corvane::config_change::ChangeKind> receiver);

}  // namespace quenlo::features::windowtitles
