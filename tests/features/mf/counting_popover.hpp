#pragma once
// A popover that only counts how often it was asked to show.
#include <atomic>

#include "features/popover/manager.hpp"

namespace quenlo::features::mf::test {

class CountingPopover : public popover::manager::Manager {
 public:
  void show() override { ++shows; }
  std::atomic<int> shows = 0;
};

}  // namespace quenlo::features::mf::test
