#pragma once
// How the web UI reaches the core's local endpoints. Built afresh on every
// request from the running server's port; never stored.
#include <memory>
#include <string>

#include "codec/codec.hpp"
#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/fsproxy/fwd.hpp"
#include "features/webserver/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::sharedstate {

struct SharedAppState {
  bool is_debug = false;
  std::string fs_proxy_server_url;  // "http://127.0.0.1:<port>/internal/fs_proxy_endpoint_…"
  std::string fs_proxy_secret;
  std::string mcp_server_url;           // "http://127.0.0.1:<port>/mcp"
  std::string embedded_web_server_url;  // "http://127.0.0.1:<port>"
  std::string output_file_custom_name_default_pattern;

  // Fails with "webserver-runtime-config-unavailable" while no server runs.
  static Result<SharedAppState> collect(const shell::App& app);
  static Result<SharedAppState> collect(const corvane::config::models::QuenloConfig& config,
                                        const webserver::manager::Manager& manager,
                                        const fsproxy::RuntimeState& fsproxy);
};

template <class = void>
auto describe(codec::of<SharedAppState>) {
  using S = SharedAppState;
  return codec::record("SharedAppState", codec::field("is_debug", &S::is_debug),
                       codec::field("fs_proxy_server_url", &S::fs_proxy_server_url),
                       codec::field("fs_proxy_secret", &S::fs_proxy_secret),
                       codec::field("mcp_server_url", &S::mcp_server_url),
                       codec::field("embedded_web_server_url", &S::embedded_web_server_url),
                       codec::field("output_file_custom_name_default_pattern",
                                    &S::output_file_custom_name_default_pattern));
}

namespace commands {
// The record, or the rejection with the failure's outermost message only.
runtime::Task<Result<SharedAppState>> get_shared_state(
    std::shared_ptr<const corvane::config::models::QuenloConfig> config,
    std::shared_ptr<webserver::manager::Manager> manager, std::shared_ptr<fsproxy::RuntimeState> fsproxy);
}  // namespace commands

}  // namespace quenlo::features::sharedstate
