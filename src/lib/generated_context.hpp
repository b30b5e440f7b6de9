#pragma once
// The application context of this program: built once at start, on a thread
// of its own, from constants of the program and the asset table it is given.
#include "shell/context/context.hpp"

namespace quenlo::lib::generated_context {

// Reads no file, no environment and no setting. Throws only on a malformed
// constant (a window label that is no wildcard pattern, a development URL or
// a version that does not parse), which never happens with this program's.
shell::context::ApplicationContext build_application_context(shell::context::EmbeddedAssetTable assets);

// The five windows every grant names, in grant order.
inline constexpr std::string_view kWindowLabels[] = {"debug_traces", "main", "media_preview", "popover", "settings"};

}  // namespace quenlo::lib::generated_context
