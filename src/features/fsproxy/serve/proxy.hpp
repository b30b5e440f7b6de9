#pragma once
// The file proxy: the one route through which the web UI reads local files
// (a queued file, its thumbnail, preview frames, the program's resources),
// answered only when the request carries the run's signature.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "features/fsproxy/serve/query.hpp"
#include "features/mf/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::fsproxy {

// Built anew at every server start.
struct FsProxyState {
  std::shared_ptr<mf::Handler> handler;
  std::string video_trimmer_frames;  // <cache>/thumbnails-video-trimmer
  std::string gif_player_frames;     // <cache>/thumbnails-gif-player
  std::string secret;
  // Where RESOURCE names are looked up; empty: the program's own.
  std::string resource_directory;
};

// The state for the app's handler and secret; the two frame directories
// under the cache directory ("fsproxy-fs-handler-init-failed").
Result<FsProxyState> make_state(shell::App& app);

// The file a verified query names; the error's message is the 404 body.
Result<std::string> resolve_target_path(const FsProxyState& state, const FsProxyQuery& query);

// 400 for a query that does not read, 403 for a bad signature, 404 for a
// file that cannot be named, else the file.
runtime::Task<service::http_server::Response> serve(std::shared_ptr<const FsProxyState> state,
                                                    service::http_server::Request request);

// GET and HEAD at "/" + endpoint with permissive CORS, for every server start
// ("webserver-fsproxy-router-create" when its state cannot be built).
Result<service::http_server::Router> build_router(shell::App& app, const usersettings::EmbeddedWebserverSettings&);
// The same over a given state and endpoint.
service::http_server::Router router(std::shared_ptr<const FsProxyState> state, const std::string& endpoint);

}  // namespace quenlo::features::fsproxy
