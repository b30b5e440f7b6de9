#pragma once
// The local web server's settings: the three it is started with (changing
// one restarts it and tells the web UI), the automation API's secret and the
// popover flags of files that arrive through the API and the MCP endpoint.
#include <memory>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/sharedstate/shared_state.hpp"
#include "features/usersettings/types.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::usersettings::service {

class Service;

// The payload of "usersettings-embedded-webserver-changed" and the answer of
// the three setters that restart the server.
struct EmbeddedWebserverChangedEvent {
  EmbeddedWebserverSettings settings;
  sharedstate::SharedAppState sharedState;  // NOLINT(readability-identifier-naming): its JSON name
};
template <class = void>
auto describe(codec::of<EmbeddedWebserverChangedEvent>) {
  using E = EmbeddedWebserverChangedEvent;
  return codec::record("EmbeddedWebserverChangedEvent", codec::field("settings", &E::settings),
                       codec::field("sharedState", &E::sharedState));
}

inline constexpr std::string_view kEmbeddedWebserverChangedEvent = "usersettings-embedded-webserver-changed";

// Stores the three settings, stops the running server and waits for it,
// starts one with the new settings and announces the result; stops at the
// first failure. The settings stay stored whatever fails after them.
runtime::Task<Result<EmbeddedWebserverChangedEvent>> apply_embedded_webserver_settings(
    std::shared_ptr<Service> service, EmbeddedWebserverSettings settings);

}  // namespace quenlo::features::usersettings::service

namespace quenlo::features::usersettings::commands {

using ServicePtr = std::shared_ptr<service::Service>;
using service::EmbeddedWebserverChangedEvent;

runtime::Task<Result<bool>> get_embedded_webserver_http_api_enabled(ServicePtr service);
runtime::Task<Result<bool>> get_embedded_webserver_mcp_enabled(ServicePtr service);
runtime::Task<Result<EmbeddedWebserverPortParams>> get_embedded_webserver_port(ServicePtr service);
// Each changes its one setting, keeps the other two and applies the three;
// overlapping calls run one after the other, so none loses another's change.
runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_http_api_enabled(bool enabled,
                                                                                             ServicePtr service);
runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_mcp_enabled(bool enabled,
                                                                                        ServicePtr service);
runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_port(EmbeddedWebserverPortParams params,
                                                                                 ServicePtr service);
runtime::Task<Result<EmbeddedWebserverApiSecretParams>> get_embedded_webserver_api_secret(ServicePtr service);
// Stores the secret as given (an empty one too); a new one is redacted from
// analytics at once. Answers null; the server is not restarted.
runtime::Task<Result<void>> set_embedded_webserver_api_secret(EmbeddedWebserverApiSecretParams params,
                                                              ServicePtr service);
runtime::Task<Result<bool>> get_embedded_webserver_http_api_show_popover_enabled(ServicePtr service);
runtime::Task<Result<bool>> set_embedded_webserver_http_api_show_popover_enabled(bool enabled, ServicePtr service);
runtime::Task<Result<bool>> get_embedded_webserver_mcp_show_popover_enabled(ServicePtr service);
runtime::Task<Result<bool>> set_embedded_webserver_mcp_show_popover_enabled(bool enabled, ServicePtr service);

}  // namespace quenlo::features::usersettings::commands
