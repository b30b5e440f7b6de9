#pragma once
// Engines loaded ahead for instances that are made again and again from the
// same inputs: every scheduling pass makes one instance of each extension.
// Loading is most of what making an instance costs, and it happens between
// one job's end and the next one's start. A spare is loaded exactly as the
// instance would be, used once, and another is loaded in the background for
// the next ask, while the jobs run.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/js/instance.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::features::ext::jsbridge {

class SpareEngines : public std::enable_shared_from_this<SpareEngines> {
 public:
  // The background loads belong to `app`: they stop at its wind-down.
  explicit SpareEngines(const shell::App& app) : app_(app) {}

  // A spare loaded from the same platform tools, limits, name and code, if
  // one is ready; none otherwise. Either way a spare for the next such ask
  // is on its way. Only for requests with neither console nor watchdog.
  std::shared_ptr<corvane::js::Engine> take(const corvane::js::LoadRequest& request);

  // How long after an ask its replacement starts loading: by then the jobs
  // the pass started are under way.
  static constexpr std::chrono::milliseconds kLoadDelay{25};
  // At most this many spares, ready or loading: the oldest goes first.
  static constexpr std::size_t kMaxSpares = 8;

 private:
  struct Inputs {
    corvane::js::PlatformToolsConfig tools;
    corvane::js::runtime::RuntimeConfig limits;
    std::string name;
    std::string code;
    bool operator==(const Inputs&) const = default;
  };
  struct Spare {
    std::shared_ptr<const Inputs> inputs;
    std::shared_ptr<corvane::js::Engine> engine;  // none while loading
  };

  static runtime::Task<void> load(std::weak_ptr<SpareEngines> self, std::shared_ptr<const Inputs> inputs);

  const shell::App& app_;
  std::mutex m_;
  std::vector<Spare> spares_;  // oldest first
};

}  // namespace quenlo::features::ext::jsbridge
