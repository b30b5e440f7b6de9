#pragma once
// The automation API's routes: GET /v1/files lists the queue with each file's
// status, POST /v1/files hands files over and starts processing when idle.
// POST /v1/files-updates streams the statuses of the files a client follows.
// All stand behind the bearer check.
#include <cstddef>
#include <memory>

#include "features/mf/api/statuses.hpp"
#include "features/mf/httpapi/auth.hpp"
#include "features/webserver/manager.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::httpapi {

// The most a POST body may hold.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// The listing, remade only when the queue changed since `listing` last made it.
runtime::Task<service::http_server::Response> route_files_get(shell::App& app,
                                                              std::shared_ptr<api::FilesListing> listing,
                                                              service::http_server::Request request);
runtime::Task<service::http_server::Response> route_files_handle(shell::App& app,
                                                                 service::http_server::Request request);

// The route group with its bearer layer, built anew for every start.
service::http_server::Router router(shell::App& app, auth::SecretReader secret);
// What the setup hook hands the server's manager.
webserver::manager::RouterBuilder router_builder();

}  // namespace quenlo::features::mf::httpapi
