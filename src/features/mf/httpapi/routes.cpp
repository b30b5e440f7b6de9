/*
 * Serves the media queue over HTTP: one handler returns the listing, one takes new files in, and a
 * thin lambda passes status requests on to the stream. router() binds these to paths and methods,
 * wrapping each in the bearer check, and router_builder() puts that off until an app is at hand.
 * Requests to one router share a single listing object, so text made for one GET can serve the
 * next. A POST of files decodes, converts, queues and then may open the popover, stopping at its
 * first failure.
 */
#include "features/mf/httpapi/routes.hpp"

#include <utility>

#include "codec/codec.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/api/input_files.hpp"
#include "features/mf/api/request.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/httpapi/route_files_observe.hpp"
#include "features/popover/manager.hpp"
#include "features/usersettings/storage.hpp"
#include "features/usersettings/settings.hpp"
#include "features/webserver/common.hpp"
#include "features/webserver/errors.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::httpapi {
namespace {

namespace http = service::http_server;

struct ProcessFilesResponse {
  FileAddStatusMap files;
};
inline auto describe(codec::of<ProcessFilesResponse>) {
  return codec::record("ProcessFilesResponse", codec::field("files", &ProcessFilesResponse::files));
}

http::Response json_reply(std::string body) {
  http::Response r;
  r.set_header("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Unset or unreadable: off.
runtime::Task<bool> show_popover_enabled(shell::App& app) {
  // Without a settings store the answer is false, so the popover stays shut and the POST still
  // succeeds.
  const auto store = app.state().try_get<usersettings::storage::Storage>();
  if (!store) co_return false;
  co_return co_await store->get(usersettings::settings::embedded_webserver_http_api_show_popover_enabled);
}

}  // namespace

runtime::Task<http::Response> route_files_get(shell::App& app, std::shared_ptr<api::FilesListing> listing,
                                              http::Request) {
  const auto handler = Handler::managed_state(app);
  // The kept text goes out as it is: at 10,000 files a copy is megabytes.
  http::Response r;
  r.set_header("Content-Type", "application/json");
  r.shared_body = listing->get(*handler).text;
  co_return r;
}

runtime::Task<http::Response> route_files_handle(shell::App& app, http::Request request) {
  // Failures answer differently by stage: an undecodable body through its own error's response,
  // input that cannot be converted with 400, a failed hand-over with 500.
  auto body = webserver::errors::json_body<api::ProcessFilesRequest>(request);
  if (!body) co_return webserver::errors::into_response(body.error());
  auto handler = Handler::managed_state(app);
  auto files = co_await api::to_input_files(std::move(body->files));
  if (!files) co_return webserver::common::error_response(400, files.error());
  const MediaFileSource source = source::EmbeddedWebServer{};
  Result<FileAddStatusMap> added =
      co_await Handler::handle_new_files(handler, std::move(*files), source, NewFilesMode::TriggerIfIdle);
  if (!added) co_return webserver::common::error_response(500, "Failed to handle files: " + added.error().message());
  // The setting is read once at least one file was accepted, so a request with none leaves the
  // popover alone. This has to come before the response is built, which moves the map out of
  // `added`.
  if (any_file_accepted(*added)) {
    const bool show = co_await show_popover_enabled(app);
    if (show) popover::manager::show_from_app(app);
  }
  const ProcessFilesResponse response{std::move(*added)};
  co_return json_reply(codec::to_json_text(response));
}

http::Router router(shell::App& app, auth::SecretReader secret) {
  // The lambdas outlive this call, so they hold the app's address, and the app must outlive the
  // router. The listing is passed by value, which lets a running request keep it alive.
  auto get = [app = &app, listing = std::make_shared<api::FilesListing>()](http::Request r) {
    return route_files_get(*app, listing, std::move(r));
  };
  auto post = [app = &app](http::Request r) { return route_files_handle(*app, std::move(r)); };
  auto observe = [app = &app](http::Request r) { return route_files_observe::route_files_observe(*app, std::move(r)); };
  http::Router router;
  // The listing takes a body limit of 0, the two POST routes 2,097,152 bytes. /v1/files is added
  // twice, told apart by method.
  router.add({.path = "/v1/files",
              .methods = {"GET"},
              .handler = auth::require_bearer(app, secret, std::move(get)),
              .cors = false,
              .body_limit = 0},
             webserver::errors::refuse_body);
  router.add({.path = "/v1/files",
              .methods = {"POST"},
              .handler = auth::require_bearer(app, secret, std::move(post)),
              .cors = false,
              .body_limit = kBodyLimit},
             webserver::errors::refuse_body);
  router.add({.path = "/v1/files-updates",
              .methods = {"POST"},
              .handler = auth::require_bearer(app, secret, std::move(observe)),
              .cors = false,
              .body_limit = kBodyLimit},
             webserver::errors::refuse_body);
  return router;
}

webserver::manager::RouterBuilder router_builder() {
  // A fresh router also means a fresh listing object, so no kept text passes from one start to the
  // next.
  return [](shell::App& app, const usersettings::EmbeddedWebserverSettings&) -> Result<http::Router> {
    return router(app, auth::stored_secret(app));
  };
}

}  // namespace quenlo::features::mf::httpapi
