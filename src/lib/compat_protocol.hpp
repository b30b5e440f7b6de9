#pragma once
// The "quenlo-compat" scheme that serves the compatibility build of the web
// UI on older macOS webviews. Registered only there, so never by this
// program; kept whole so that the scheme's answers hold wherever it is.
#include <string_view>

#include "shell/context/context.hpp"
#include "shell/context/scheme.hpp"

namespace quenlo::lib {

inline constexpr std::string_view kCompatScheme = "quenlo-compat";

// The answer to a request of `uri`: an asset under "/assets/safari-compat/",
// "compat.html" for "/" and every route whose last segment has no ".", and
// 404 "Safari compatibility asset not found: <name>" for anything else. The
// path alone decides; no state is kept.
shell::context::SchemeResponse compat_protocol(const shell::context::ApplicationContext& context, std::string_view uri,
                                               const utils::random::RandomFill& random = shell::context::getrandom_fill);

}  // namespace quenlo::lib
