#pragma once
// POST /v1/files-updates: an endless text/event-stream of the statuses of the
// files a client follows, one data frame each time their canonical text
// changes. Each client has one writer and one pending slot: a newer text
// replaces a frame not written yet, so frames leave in the order they were
// made, a slow client skips superseded states (never the newest) and holds at
// most one pending frame plus the one being written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/mf/api/statuses.hpp"
#include "features/mf/status.hpp"
#include "runtime/task.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"
#include "utils/strings.hpp"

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

// The members of a JSON object's text, each key and its value's text, in
// the text's order, without reading the values. None when the text is not
// such an object, or a key needs unescaping, is not UTF-8 or comes twice:
// the caller then reads it whole. Nesting deeper than `max_depth` is refused.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> split_members(std::string_view text,
                                                                                       int max_depth = 64);

// What the streams read of the list's entries, kept by each entry's text: a
// list event differs from the one before in a few entries, and only those are
// read again. Shared by every stream; what it holds is decided by the text
// alone, so it serves any of them.
class EntryMemo {
 public:
  // The canonical text of the followed entries (all when `ids` is empty) that
  // pass the hold-back rule, as canonical_text() gives it; none when no entry
  // does. Fails as a whole read would when an entry read anew fails.
  Result<std::optional<std::string>> followed_text(
      const std::vector<std::pair<std::string_view, std::string_view>>& members, const std::set<std::string>& ids);
  std::size_t size() const;

 private:
  struct Entry {
    std::string raw;                    // the entry's text in the event
    std::optional<std::string> member;  // `"id":{...}` canonical; none: held back
    std::uint64_t seen = 0;             // the last pass that met it
  };
  mutable std::mutex m_;
  utils::StringMap<Entry> entries_;  // guarded by m_
  std::uint64_t pass_ = 0;                                                 // guarded by m_
};

// The memo every stream of the process shares while any is open.
std::shared_ptr<EntryMemo> shared_entry_memo();

// One client's state, shared by its listener and its writer.
class ClientStream {
 public:
  ClientStream(shell::App& app, std::set<std::string> ids)
      : app_(app), ids_(std::move(ids)), memo_(shared_entry_memo()) {}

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
  // A changed text becomes the last one and the pending frame.
  bool offer(std::string text);

  const std::set<std::string> ids_;
  const std::shared_ptr<EntryMemo> memo_;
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
