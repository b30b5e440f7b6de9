#pragma once
// What the tracker hands events to: the analytics client, registered as
// managed state by the setup hook. The real client maps, scrubs and sends.
#include "error/error.hpp"
#include "features/analytics/events/events.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::analytics::client {

class Client {
 public:
  virtual ~Client() = default;
  // Takes one event; called from any runtime thread, several at a time.
  virtual runtime::Task<Result<void>> capture(events::Event event) = 0;
};

}  // namespace quenlo::features::analytics::client
