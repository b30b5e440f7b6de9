#pragma once
// Engines loaded ahead for instances that are made again and again from the
// same inputs: every scheduling pass makes one instance of each extension,
// and every job one of its own. Loading is most of what making an instance
// costs, and it happens between one job's end and the next one's start. A
// spare is loaded exactly as the instance would be, used once, and another is
// loaded in the background for the next ask, while the jobs run. A job's
// spare holds what its console says while loading until the job's console is
// attached.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/js/instance.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::jsbridge {

class SpareEngines : public std::enable_shared_from_this<SpareEngines> {
 public:
  // The background loads belong to `app`: they stop at its wind-down.
  explicit SpareEngines(const shell::App& app) : app_(app) {}

  // A ready spare and, when the request has a console, the spare's console,
  // which holds what it said until the request's console is attached.
  struct Taken {
    std::shared_ptr<corvane::js::Engine> engine;  // none: nothing ready
    std::shared_ptr<corvane::js::console::LateSink> console;
  };

  // A spare loaded from the same platform tools, limits, name and code, and
  // with a console when the request has one, if one is ready. Either way a
  // spare for the next such ask is on its way. Not for requests with a
  // watchdog.
  Taken take(const corvane::js::LoadRequest& request);
  // How many spares for such a request are ready or loading.
  std::size_t held(const corvane::js::LoadRequest& request);

  // How long after an ask its replacement starts loading: by then the jobs
  // the pass started are under way.
  static constexpr std::chrono::milliseconds kLoadDelay{25};
  // At most this many spares of one kind, and of all kinds, ready or loading:
  // the oldest goes first.
  static constexpr std::size_t kMaxSparesOfAKind = 3;
  static constexpr std::size_t kMaxSpares = 16;

 private:
  struct Inputs {
    corvane::js::PlatformToolsConfig tools;
    corvane::js::runtime::RuntimeConfig limits;
    std::string name;
    std::string code;
    bool console = false;
    bool operator==(const Inputs&) const = default;
  };
  struct Spare {
    std::shared_ptr<const Inputs> inputs;
    std::shared_ptr<corvane::js::Engine> engine;  // none while loading
    std::shared_ptr<corvane::js::console::LateSink> console;
  };

  static Inputs inputs_of(const corvane::js::LoadRequest& request);
  // Spares for these inputs, ready or loading; under the lock.
  std::size_t count_of(const Inputs& wanted) const;
  static runtime::Task<void> load(std::weak_ptr<SpareEngines> self, std::shared_ptr<const Inputs> inputs);

  const shell::App& app_;
  std::mutex m_;
  std::vector<Spare> spares_;  // oldest first
};

}  // namespace quenlo::features::ext::jsbridge
