/*
 * Answers a signed request for a local file: the query is parsed, its signature checked, and only
 * then is it turned into a path and handed to the web server's file sender. Frame requests name
 * files by number in two cache directories, while queued files are looked up by id in the handler.
 * One state, built with the router, is shared unchanged by the requests; its secret and the
 * route's endpoint come from the app's RuntimeState, which must therefore be registered first.
 */
#include "features/fsproxy/serve/proxy.hpp"

#include <cstdio>
#include <utility>

#include "corvane/path.hpp"
#include "corvane/resources/resources.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/webserver/common.hpp"
#include "shell/app.hpp"

namespace quenlo::features::fsproxy {

namespace {

using service::http_server::Response;

// `prefix`, the number padded with zeros to `width` digits, `suffix`.
std::string frame_name(const char* prefix, std::uint64_t index, int width, const char* suffix) {
  // The width is a minimum: index 7 at width 3 gives "thumbnail_007.jpg" and 1234 gives
  // "thumbnail_1234.jpg". The longest name, with a 20-digit index, takes 34 characters and the
  // terminator, so 64 bytes hold it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%0*llu%s", prefix, width, static_cast<unsigned long long>(index), suffix);
  return buffer;
}

}  // namespace

Result<FsProxyState> make_state(shell::App& app) {
  using corvane::path::BaseDirectory;
  // resource_directory stays empty, which sends Resource queries to the program's own lookup.
  FsProxyState state;
  state.handler = mf::Handler::managed_state(app);
  state.secret = app.state().get<RuntimeState>()->secret;
  state.video_trimmer_frames = TRY_CTX(corvane::path::resolve_string("thumbnails-video-trimmer", BaseDirectory::AppCache),
                                       "fsproxy-fs-handler-init-failed");
  state.gif_player_frames = TRY_CTX(corvane::path::resolve_string("thumbnails-gif-player", BaseDirectory::AppCache),
                                    "fsproxy-fs-handler-init-failed");
  return state;
}

Result<std::string> resolve_target_path(const FsProxyState& state, const FsProxyQuery& query) {
  switch (query.request_type) {
    case FsProxyRequestType::InputFile: {
      if (!query.id) return fail("query-id-required");
      const std::optional<mf::MediaFile> file = state.handler->get_file(*query.id);
      if (!file) return fail("input-file-not-found");
      return file->input_path;
    }
    case FsProxyRequestType::InputFileThumbnail: {
      if (!query.id) return fail("query-id-required");
      const std::optional<mf::MediaFile> file = state.handler->get_file(*query.id);
      if (!file || !file->thumbnail_path) return fail("input-file-or-thumbnail-not-found");
      return *file->thumbnail_path;
    }
    case FsProxyRequestType::VideoTrimmerFrame: {
      const std::uint64_t index = TRY(parse_frame_index(query.index));
      return state.video_trimmer_frames + "/" + frame_name("thumbnail_", index, 3, ".jpg");
    }
    case FsProxyRequestType::GifPlayerFrame: {
      const std::uint64_t index = TRY(parse_frame_index(query.index));
      return state.gif_player_frames + "/" + frame_name("frame_", index, 4, ".png");
    }
    case FsProxyRequestType::Resource: {
      if (!query.resource_path) return fail("query-resource-path-required");
      if (state.resource_directory.empty()) return corvane::resources::resolve_resource_path(*query.resource_path);
      return corvane::resources::resolve_resource_path(*query.resource_path, state.resource_directory);
    }
  }
  // Reached only by a value outside the enum; parse() refuses unknown names before this.
  return fail("query-request-type-unknown");
}

runtime::Task<Response> serve(std::shared_ptr<const FsProxyState> state, service::http_server::Request request) {
  Result<FsProxyQuery> query = FsProxyQuery::parse(request.target);
  if (!query) co_return webserver::common::text_response(400, "http-query-error=" + query.error().message());
  // This stands before the lookup, so a wrongly signed request gets 403 whether or not its file
  // exists.
  if (!query->verify_signature(state->secret)) co_return webserver::common::text_response(403, "Invalid signature");
  Result<std::string> path = resolve_target_path(*state, *query);
  if (!path) co_return webserver::common::text_response(404, path.error().message());
  // The query owns its strings, so the request can be moved away here.
  co_return co_await webserver::common::serve_file(std::move(request), std::move(*path));
}

service::http_server::Router router(std::shared_ptr<const FsProxyState> state, const std::string& endpoint) {
  service::http_server::Router r;
  service::http_server::Route route;
  route.path = "/" + endpoint;
  route.methods = {"GET"};
  route.cors = true;
  // The captured pointer keeps the state alive as long as the handler is held, and serve() takes
  // its own copy, so a suspended request does not depend on the router.
  route.handler = [state](service::http_server::Request request) { return serve(state, std::move(request)); };
  r.add(std::move(route));
  return r;
}

Result<service::http_server::Router> build_router(shell::App& app, const usersettings::EmbeddedWebserverSettings&) {
  FsProxyState state = TRY_CTX(make_state(app), "webserver-fsproxy-router-create");
  const std::string endpoint = app.state().get<RuntimeState>()->endpoint;
  return router(std::make_shared<const FsProxyState>(std::move(state)), endpoint);
}

}  // namespace quenlo::features::fsproxy
