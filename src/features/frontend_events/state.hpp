#pragma once
// Notices the user must act on: they stay queued until the web UI
// acknowledges them by id.
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::frontend_events {

// A job needs an extension variable that has no stored value.
struct MissingExtensionVariable {
  std::string extension_name;
  std::string variable_name;
  bool operator==(const MissingExtensionVariable&) const = default;
};
// Read access to these files was denied (paths in the raiser's order).
struct FullDiskAccessRequired {
  std::vector<std::string> file_paths;
  bool operator==(const FullDiskAccessRequired&) const = default;
};
// An operation failed: `key` names it, `details` is the failure's full text.
struct ShowErrorToast {
  std::string key;
  std::string details;
  bool operator==(const ShowErrorToast&) const = default;
};

using AckRequiredEventKind = std::variant<MissingExtensionVariable, FullDiskAccessRequired, ShowErrorToast>;

// The kind's name as the web UI sees it in `type`.
std::string_view kind_name(const AckRequiredEventKind& kind);

struct AckRequiredEvent {
  std::string id;  // "frontend_event_" + 12 letters and digits
  AckRequiredEventKind kind;
};

// {"id", "type", then the kind's members}, in this order.
nlohmann::ordered_json to_json(const AckRequiredEvent& event);

// The queue, oldest notice first. Registered once as managed state and
// shared by every task that raises, reads or acknowledges notices.
class State {
 public:
  static std::shared_ptr<State> managed(const shell::App& app);

  // Queues the notice under a new id, or returns false and drops it when an
  // equal notice (same kind, equal payload; ids aside) is already queued.
  bool add_ack_required_event(AckRequiredEventKind kind);
  // Copies of every queued notice, oldest first.
  std::vector<AckRequiredEvent> pending() const;
  // Removes every notice with this id; the number removed.
  std::size_t acknowledge(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::vector<AckRequiredEvent> events_;
};

// The prefix of notice ids and the number of random characters after it.
inline constexpr std::string_view kEventIdPrefix = "frontend_event";
inline constexpr std::size_t kEventIdRandomChars = 12;

}  // namespace quenlo::features::frontend_events
