#pragma once
// A popover that only counts how often it was asked to show, and the cases
// in which adding files from a source with a popover setting shows it.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "features/popover/manager.hpp"

namespace quenlo::features::mf::test {

class CountingPopover : public popover::manager::Manager {
 public:
  void show() override { ++shows; }
  void activate_with_target_size(popover::manager::VisibilityChange, popover::manager::ShowOrigin, bool) override {}
  void resize_to_target_size() override {}
  Result<popover::manager::VisibilityState> get_visibility_state() const override {
    return popover::manager::VisibilityState::Hidden;
  }
  std::atomic<int> shows = 0;
};

struct PopoverCase {
  const char* name;
  std::optional<bool> setting;  // none: never written
  bool busy;                    // a job runs, so the listed path is already there
  std::string input;            // the file handed over
  std::string type;             // its status; empty: nothing accepted
  int shows;
};

inline const std::vector<PopoverCase>& popover_cases() {
  static const std::vector<PopoverCase> cases{
      {"added_on", true, false, "a.mp4", "Added", 1},
      {"already_there_on", true, true, "busy.mp4", "AlreadyExists", 1},
      {"nothing_accepted_on", true, false, "notes", "", 0},
      {"added_off", false, false, "b.mp4", "Added", 0},
      {"added_never_written", std::nullopt, false, "c.mp4", "Added", 0},
  };
  return cases;
}

}  // namespace quenlo::features::mf::test
