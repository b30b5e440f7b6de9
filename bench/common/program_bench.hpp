#pragma once
// What the benchmarks that drive the real program through its socket share.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace quenlo::bench {

// A number from the environment; `fallback` when unset or empty.
inline int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// A new folder of `count` empty clips (clip_00000.mp4, ...): a long list
// that adds in no time and starts nothing.
inline void make_empty_clips(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip_%05d.mp4", i);
    std::ofstream(folder / name);
  }
}

// The call that adds every file of `folder`, to be sent as is: adding
// thousands of files takes longer than the tests' calls wait for an answer.
inline nlohmann::json add_folder_call(const std::filesystem::path& folder, const char* new_files_mode,
                                      std::int64_t id = 999999) {
  return {{"id", id},
          {"window", "main"},
          {"cmd", "feature_mf_handle_files"},
          {"args",
           {{"files", nlohmann::json::array({{{"absolutePath", folder.string()}}})},
            {"source", {{"type", "APP_MENU"}}},
            {"newFilesMode", new_files_mode}}}};
}

// The HTTP API of a started program, turned on: its base URL and the
// Authorization header line its calls need. Empty, with the reason in
// `failure`, when a call failed.
struct HttpApi {
  std::string base;
  std::string authorization;
  std::string failure;
};

template <class Program>
HttpApi enable_http_api(Program& program) {
  HttpApi api;
  const auto on = program.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
  if (!on.ok) return {.base = {}, .authorization = {}, .failure = on.text};
  const auto secret = program.call("feature_usersettings_get_embedded_webserver_api_secret");
  if (!secret.ok) return {.base = {}, .authorization = {}, .failure = secret.text};
  api.base = on.value.at("sharedState").at("embedded_web_server_url").template get<std::string>();
  api.authorization = "Authorization: Bearer " + secret.value.at("secret").template get<std::string>();
  return api;
}

// MCP `tools/call quenlo_list_files` of every file, as one request's body.
inline std::string mcp_list_files_call() {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "quenlo_list_files"}, {"arguments", nlohmann::json::object()}}}}
      .dump();
}

// The wrk script that POSTs `body` as an MCP client does; written to `path`.
inline void write_mcp_wrk_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "wrk.method = \"POST\"\nwrk.body = [[" << body
                      << "]]\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                         "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n";
}

// The curl options of an MCP request of `body` (the URL follows).
inline std::string mcp_curl_options(const std::string& body) {
  return "-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' --data-binary '" +
         body + "'";
}

}  // namespace quenlo::bench
