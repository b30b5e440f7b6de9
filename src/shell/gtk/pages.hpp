#pragma once
// The engine's one context for every window: our page scheme, secure and
// CORS-enabled, answered from the application context with its type and
// headers (the page policy among them); the engine's data in our own
// directories.
#include "shell/context/scheme.hpp"

// The engine's types, named only: its headers stay in the sources.
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quenlo::shell {
class App;
}

namespace quenlo::shell::gtk {

// On the main thread; `app` outlives the context's requests.
WebKitWebContext* make_web_context(const App& app);

// Answers a request of the page scheme with `response`.
void finish_scheme_request(WebKitURISchemeRequest* request, const context::SchemeResponse& response);

}  // namespace quenlo::shell::gtk
