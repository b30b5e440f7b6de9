/*
 * Turns the JSON arguments of a tool call into queued files and answers with the state of each
 * path, without waiting for the files to be processed. The arguments are converted to items and
 * paths, the items become input files, and the queue handler returns an add status per path. The
 * ids in those statuses then select a snapshot of current file states, and response_items joins
 * the two by path. Unreadable arguments and a failing queue handler end as RPC errors, while
 * arguments or inputs that do not convert come back as a tool error result.
 */
#include "features/mcp/process_files.hpp"

#include <set>
#include <utility>

#include "features/mcp/arguments.hpp"
#include "features/mcp/schema.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/api/input_files.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mf/handler.hpp"
#include "features/popover/manager.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mcp {
namespace {

using nlohmann::json;

constexpr char kProcessFilesName[] = "quenlo_process_files";

// Sent to clients unchanged as the tool's description. Its sample shapes have to stay in step with
// what the input schema and convert_arguments accept.
constexpr char kDescription[] =
    R"txt(Compress one or more local PDF, image, video, or GIF files with Quenlo. Arguments must be an object with a `files` array of objects, not strings. Each file object must include `inputFileAbsolutePath`. Common overrides are flat fields like `quality` and `outputDirectoryAbsolutePath`; advanced native overrides can go in `presets` using actual keys like `codec`, `outputFormat`, `colorProfile`, `imagesFormat`, and `compatibility`. Every `presets` value must be an object with a `type` field, for example `"presets": { "codec": { "type": "x264" } }`. Common built-in preset shapes are `"quality": { "type": "target_file_size", "target_file_size": 10485760 }` (bytes number), `"audio": { "type": "remove" }`, `"framerate": { "type": "10" }`, `"resolution": { "type": "0.5x" }`, `"trim": { "type": "start-end", "start": "00:00:00.000", "end": "00:00:01.000" }`, and `"colorProfile": { "type": "keep" }` (to preserve ICC profiles for images). If a video `outputFormat` is audio-only, Quenlo now exports audio-only output from the video input; a portable request shape is `"outputFormat": { "type": "custom", "fileExtension": "m4a" }`. Custom preset variants use different extra field names depending on the key, for example `"codec": { "type": "custom", "codec": "libsvtav1" }`, `"outputFormat": { "type": "custom", "fileExtension": "mkv" }`, and `"compatibility": { "type": "custom", "version": "1.7" }`. For naming, prefer `outputFileNamePattern` when the user wants template-based naming. If using `outputFileNameCustom`, provide only the base name without a file extension, because Quenlo decides the final extension and would otherwise duplicate it.)txt";

// Unset or unreadable: off.
runtime::Task<bool> show_popover_enabled(shell::App& app) {
  const auto store = app.state().try_get<usersettings::storage::Storage>();
  if (!store) co_return false;
  co_return co_await store->get(usersettings::settings::embedded_webserver_mcp_show_popover_enabled);
}

// Both a new file and one already tracked carry an id, so calling again with the same path still
// leads to its status. Any other add status gives nullopt, which becomes a null fileId in the
// answer.
std::optional<std::string> id_of(const mf::FileAddStatus& status) {
  if (const auto* added = std::get_if<mf::add_status::Added>(&status)) return added->id;
  if (const auto* exists = std::get_if<mf::add_status::AlreadyExists>(&status)) return exists->id;
  return std::nullopt;
}

Result<json> response_items(const std::vector<std::string>& paths, const mf::FileAddStatusMap& added,
                            const std::map<std::string, mf::FileStatus>& statuses) {
  json items = json::array();
  // Walks the requested paths and not the map, so the answer keeps the order of the request. A
  // path without an add status is left out, and a path listed twice gives two items.
  for (const std::string& path : paths) {
    const auto found = added.find(path);
    if (found == added.end()) continue;
    const auto id = id_of(found->second);
    // Stays null when the path got no id, or when its file is not in the snapshot.
    json current = nullptr;
    if (id)
      if (const auto status = statuses.find(*id); status != statuses.end()) current = TRY(status->second.to_json_value());
    // TRY leaves the function with the error, so one status that cannot be converted fails the
    // whole answer and not just its item.
    items.push_back({{"addStatus", TRY(codec::to_json_value(found->second))},
                     {"currentFile", std::move(current)},
                     {"fileId", id ? json(*id) : json(nullptr)},
                     {"inputFileAbsolutePath", path}});
  }
  return json{{"files", std::move(items)}};
}

runtime::Task<RpcResult> process_files(shell::App& app, const ToolKeep&, json arguments) {
  auto converted = convert_arguments(std::move(arguments));
  if (!converted) {
    // Unreadable arguments are answered with kInvalidParams and are not tracked. Other conversion
    // errors are tracked and returned as a tool result holding the message.
    if (converted.error().unreadable)
      co_return std::unexpected(RpcError{kInvalidParams, std::move(converted.error().message), std::nullopt});
    track_error(app, "mcp-process-files-validation-error", Error::msg(converted.error().message), json{{"tool", kProcessFilesName}});
    co_return tool_error_result(converted.error().message);
  }
  // Moves out the items alone. converted->paths is still needed at the end to build the answer.
  auto files = co_await mf::api::to_input_files(std::move(converted->items));
  if (!files) {
    track_error(app, "mcp-process-files-validation-error", Error::msg(files.error()), json{{"tool", kProcessFilesName}});
    co_return tool_error_result(files.error());
  }
  const mf::MediaFileSource source = mf::source::McpServer{};
  Result<mf::FileAddStatusMap> added = co_await mf::Handler::handle_new_files(
      mf::Handler::managed_state(app), std::move(*files), source, mf::NewFilesMode::TriggerIfIdle);
  if (!added) co_return std::unexpected(internal_error(app, "mcp-process-files-handle-error", added.error()));
  // The popover setting is read only if at least one file was accepted, so a call whose files were
  // all turned down never opens the popover.
  if (mf::any_file_accepted(*added)) {
    const bool show = co_await show_popover_enabled(app);
    if (show) popover::manager::show_from_app(app);
  }
  // A set, because several paths can lead to the same id.
  std::set<std::string> ids;
  for (const auto& [path, status] : *added)
    if (auto id = id_of(status)) ids.insert(*id);
  // The snapshot cannot fail: the handler's reads are copies.
  const mf::api::FileStatusFilter filter{.ids = std::move(ids), .input_paths = std::nullopt};
  // Taken after handle_new_files has finished, so that files added by this call can appear in it.
  const auto statuses = mf::api::get_file_statuses(*mf::Handler::managed_state(app), filter);
  Result<json> structured = response_items(converted->paths, *added, statuses);
  // Read before the call below, because structured is moved into that same call. It is 0 when
  // building the items failed, and tool_result then receives the error.
  const size_t count = structured ? structured->at("files").size() : 0;
  co_return tool_result("Accepted " + std::to_string(count) + " file(s). Poll quenlo_list_files to observe progress.",
                        std::move(structured));
}

}  // namespace

// The name in the record is the same constant that is attached to tracked errors, so renaming the
// tool changes both together.
Tool process_files_tool() {
  return {.record = {{"name", kProcessFilesName},
                     {"title", "Process Files With Quenlo"},
                     {"description", kDescription},
                     {"inputSchema", process_files_input_schema()}},
          .call = process_files};
}

}  // namespace quenlo::features::mcp
