#pragma once
// POST /v1/files-updates: an endless text/event-stream of the statuses of the
// files a client follows, one data frame each time their canonical text
// changes. Each client has one writer and one pending slot: a newer text
// replaces a frame not written yet, so frames leave in the order they were
// made, a slow client skips superseded states (never the newest) and holds at
// most one pending frame plus the one being written.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mf/status.hpp"
#include "runtime/task.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::httpapi::route_files_observe {

inline constexpr char kFilesEvent[] = "media-handler-files";
inline constexpr std::chrono::milliseconds kKeepAlive{15'000};

struct ObserveFilesRequest {
  std::vector<std::string> ids;  // read into a set; empty follows every file
};
template <class = void>
auto describe(codec::of<ObserveFilesRequest>) {
  return codec::record("ObserveFilesRequest", codec::field("ids", &ObserveFilesRequest::ids));
}

using Statuses = std::map<std::string, FileStatus>;

// Whether an entry may be shown yet: a completed file once its duration and
// outputs are known, a failed one once its duration is.
bool passes_hold_back(const MediaFileStatusDto& status, bool has_outputs);

// The entries of a "media-handler-files" payload that `ids` follows (all when
// empty) and that pass the hold-back rule.
Result<Statuses> read_event(const nlohmann::json& payload, const std::set<std::string>& ids);

// The canonical text of the statuses: compact, keys sorted at every depth.
Result<std::string> canonical_text(const Statuses& statuses);

// "data: " lines of the text and the empty line that ends the frame.
std::string data_frame(std::string_view text);
inline constexpr char kKeepAliveFrame[] = ":\n\n";

// One client's state, shared by its listener and its writer.
class ClientStream {
 public:
  ClientStream(shell::App& app, std::set<std::string> ids) : app_(app), ids_(std::move(ids)) {}

  const std::set<std::string>& ids() const { return ids_; }

  // Compares the statuses' text with the last one handed over; on a change
  // the text becomes the last one and the pending frame, and the writer is
  // woken. An empty map changes nothing and compares nothing. Never waits.
  Result<bool> serialize_filtered(const Statuses& statuses);

  // The listener: reports a failure and leaves the stream as it was.
  void on_handler_files_event(const nlohmann::json& payload);

  // The pending text, taken; or none, and `wake` is called once a text arrives.
  std::optional<std::string> take_or_park(const std::function<void()>& wake);

  std::string last_text() const;
  bool has_pending() const;

 private:
  shell::App& app_;
  const std::set<std::string> ids_;
  mutable std::mutex m_;
  std::string last_text_ = "{}";          // guarded by m_
  std::optional<std::string> pending_;    // guarded by m_
  std::function<void()> wake_;            // guarded by m_; set while the writer is parked
};

// The current statuses of the files a filter names, for the first frame.
using CurrentStatuses = std::function<Statuses(const api::FileStatusFilter&)>;

runtime::Task<service::http_server::Response> observe_media_files(shell::App& app,
                                                                  service::http_server::Request request,
                                                                  CurrentStatuses current,
                                                                  std::chrono::milliseconds keep_alive = kKeepAlive);

// The route's handler over the media-files handler's state.
runtime::Task<service::http_server::Response> route_files_observe(shell::App& app,
                                                                  service::http_server::Request request);

}  // namespace quenlo::features::mf::httpapi::route_files_observe
