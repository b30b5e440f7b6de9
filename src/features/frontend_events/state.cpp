/*
 * Keeps the notices in a vector in arrival order and renders them as JSON for the web UI. A mutex
 * guards each read and change of the vector, and callers get copies, so no lock is held while they
 * serialize or emit. Kinds are told apart by visiting the variant.
 */
#include "features/frontend_events/state.hpp"

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "utils/random.hpp"

namespace quenlo::features::frontend_events {

std::string_view kind_name(const AckRequiredEventKind& kind) {
  // One overload per alternative and no catch-all: a kind added to the variant fails to compile
  // here until it is given a name.
  struct Name {
    std::string_view operator()(const MissingExtensionVariable&) const { return "MISSING_EXTENSION_VARIABLE"; }
    std::string_view operator()(const FullDiskAccessRequired&) const { return "FULL_DISK_ACCESS_REQUIRED"; }
    std::string_view operator()(const ShowErrorToast&) const { return "SHOW_ERROR_TOAST"; }
  };
  return std::visit(Name{}, kind);
}

nlohmann::ordered_json to_json(const AckRequiredEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = event.id;
  out["type"] = kind_name(event.kind);
  // Writes the kind's own members after id and type; the ordered object keeps them in the order of
  // insertion.
  struct Members {
    nlohmann::ordered_json& out;
    void operator()(const MissingExtensionVariable& k) const {
      out["extension_name"] = k.extension_name;
      out["variable_name"] = k.variable_name;
    }
    void operator()(const FullDiskAccessRequired& k) const { out["file_paths"] = k.file_paths; }
    void operator()(const ShowErrorToast& k) const {
      out["key"] = k.key;
      out["details"] = k.details;
    }
  };
  std::visit(Members{out}, event.kind);
  return out;
}

std::shared_ptr<State> State::managed(const shell::App& app) { return app.state().get<State>(); }

bool State::add_ack_required_event(AckRequiredEventKind kind) {
  std::lock_guard lock(mutex_);
  // The duplicate test and the append share the lock, so two raisers of
  // equal notices leave one.
  for (const auto& queued : events_)
    if (queued.kind == kind) return false;
  events_.push_back(AckRequiredEvent{utils::random::prefixed_random_id(kEventIdPrefix, kEventIdRandomChars),
                                     std::move(kind)});
  return true;
}

// The copy is made under the lock, so it is one consistent moment of the queue; a notice in it may
// be acknowledged before the caller is done.
std::vector<AckRequiredEvent> State::pending() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t State::acknowledge(std::string_view id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(events_, [id](const AckRequiredEvent& e) { return e.id == id; });
}

}  // namespace quenlo::features::frontend_events
