/*
 * Describes the readable resources and produces their contents. Each table entry joins a record
 * for listing, a matcher for the requested URI and a reader coroutine. The readers fetch the
 * current state on every call, turn it into text and wrap it with contents, which repeats the
 * requested URI in the reply. Fixed URIs are matched exactly, while single files are matched by
 * prefix and looked up by the id that follows.
 */
#include "features/mcp/resources.hpp"

#include <array>
#include <utility>

#include "features/mediapresets/storage.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mf/handler.hpp"
#include "features/sharedstate/shared_state.hpp"

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kFilesPrefix = "quenlo://files/";

json contents(std::string uri, std::string_view mime_type, std::string text) {
  return {{"contents", json::array({{{"uri", std::move(uri)}, {"mimeType", mime_type}, {"text", std::move(text)}}})}};
}

json record(std::string_view uri, std::string_view name, std::string_view description, std::string_view mime_type) {
  return {{"uri", uri}, {"name", name}, {"description", description}, {"mimeType", mime_type}};
}

// A record in its declared order, pretty, single-precision numbers shortest.
nlohmann::ordered_json declared(const mf::FileStatus& status) {
  // Goes through text and back because ordered_json keeps the members in the order they were
  // written, while plain json would sort them by key.
  return nlohmann::ordered_json::parse(status.serialize_json());
}

std::string pretty(const nlohmann::ordered_json& value) {
  // Without the replace handler, dump throws on invalid UTF-8. With it, the bad bytes become the
  // replacement character and the read still succeeds.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

runtime::Task<RpcResult> read_guide(shell::App& app, std::string uri) {
  co_return contents(std::move(uri), "text/markdown", guide_text(guide_endpoint(app)));
}

runtime::Task<RpcResult> read_files(shell::App& app, std::string uri) {
  // The snapshot cannot fail: the handler's reads are copies.
  const auto statuses = mf::api::get_file_statuses(*mf::Handler::managed_state(app));
  // Starts as an object so that with no tracked files the text is {} and not null.
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [id, status] : statuses) all[id] = declared(status);
  co_return contents(std::move(uri), "application/json", pretty(all));
}

runtime::Task<RpcResult> read_file(shell::App& app, std::string uri) {
  const std::string id = uri.substr(kFilesPrefix.size());
  const mf::api::FileStatusFilter filter{.ids = std::set<std::string>{id}, .input_paths = std::nullopt};
  const auto statuses = mf::api::get_file_statuses(*mf::Handler::managed_state(app), filter);
  const auto found = statuses.find(id);
  // An unknown id passes the matcher, so it is caught here and reported as resource not found.
  if (found == statuses.end())
    co_return std::unexpected(RpcError{kResourceNotFound, "Unknown resource URI: " + uri, std::nullopt});
  co_return contents(std::move(uri), "application/json", pretty(declared(found->second)));
}

struct SavedPresets {
  std::string_view uri;
  std::string_view name;
  std::string_view description;
  mf::MediaType type;
};
// resource_table makes one resource from each row, so a new row needs no further code there.
constexpr std::array<SavedPresets, 4> kSavedPresets = {{
    {"quenlo://saved-presets/video", "Saved Video Presets", "Current saved Quenlo video presets.", mf::MediaType::Video},
    {"quenlo://saved-presets/image", "Saved Image Presets", "Current saved Quenlo image presets.", mf::MediaType::Image},
    {"quenlo://saved-presets/gif", "Saved GIF Presets", "Current saved Quenlo GIF presets.", mf::MediaType::Gif},
    {"quenlo://saved-presets/pdf", "Saved PDF Presets", "Current saved Quenlo PDF presets.", mf::MediaType::Pdf},
}};

}  // namespace

std::string guide_endpoint(const shell::App& app) {
  auto state = sharedstate::SharedAppState::collect(app);
  ignore_error(state, "without a running server the guide names the fallback endpoint");
  // A failed lookup and an empty URL are treated alike, so the guide can be read even when no
  // server address is known.
  if (!state || state->mcp_server_url.empty()) return kFallbackEndpoint;
  return state->mcp_server_url;
}

runtime::Task<RpcResult> read_saved_presets_resource(shell::App& app, mf::MediaType type, std::string uri) {
  const auto store = mediapresets::storage::Storage::managed(app);
  Result<json> presets = co_await store->get_selected_media_presets(type);
  if (!presets) co_return std::unexpected(internal_error(app, "mcp-read-saved-presets-error", presets.error()));
  // Dumped from plain json, so the keys come out sorted here, unlike the declared order used for
  // file statuses.
  co_return contents(std::move(uri), "application/json",
                     presets->dump(2, ' ', false, json::error_handler_t::replace));
}

std::vector<Resource> resource_table() {
  // The matcher stores a view and not a copy. The URIs passed in are literals or come from the
  // constexpr table, and a temporary string would leave it dangling.
  auto exactly = [](std::string_view uri) { return [uri](std::string_view asked) { return asked == uri; }; };
  std::vector<Resource> table = {
      {record("quenlo://guide", "Quenlo Guide", "How to use the local Quenlo MCP server.", "text/markdown"),
       exactly("quenlo://guide"), read_guide},
      {record("quenlo://files", "Tracked Files", "Current Quenlo file statuses.", "application/json"),
       exactly("quenlo://files"), read_files},
  };
  for (const SavedPresets& p : kSavedPresets) {
    // The type is copied into the closure, so the reader does not depend on the loop variable.
    const mf::MediaType type = p.type;
    table.push_back({record(p.uri, p.name, p.description, "application/json"), exactly(p.uri),
                     [type](shell::App& app, std::string uri) {
                       return read_saved_presets_resource(app, type, std::move(uri));
                     }});
  }
  return table;
}

std::vector<Resource> resource_template_table() {
  json record = {{"uriTemplate", "quenlo://files/{id}"},
                 {"name", "Tracked File by ID"},
                 {"description", "Read the latest status for one tracked Quenlo file."},
                 {"mimeType", "application/json"}};
  // Accepts any text after the prefix, further slashes or nothing at all included. Whether such a
  // file exists is left to read_file.
  return {{std::move(record), [](std::string_view uri) { return uri.starts_with(kFilesPrefix); }, read_file}};
}

}  // namespace quenlo::features::mcp
