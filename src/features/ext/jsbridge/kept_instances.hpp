#pragma once
// Extension instances that a caller makes again and again from the same
// inputs (the scheduling pass makes one per extension to ask which files each
// takes) are kept and handed out again while those inputs stay the same.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "error/error.hpp"
#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge {

class KeptInstances {
 public:
  // The instance kept for params.name when it was loaded from the same
  // inputs, else a new one (JsExtension::create), kept in its place. One with
  // a console, traces or a watchdog belongs to a single job: it is new and
  // not kept.
  Task<Result<std::shared_ptr<JsExtension>>> get(JsExtensionParams params);
  // The instance get would hand out without loading one; none otherwise.
  std::shared_ptr<JsExtension> find(const JsExtensionParams& params) const;
  // Not handed out again (an instance whose call failed may be broken).
  void forget(const std::string& name);
  // Drops every instance whose name is not in `names`.
  void keep_only(const std::set<std::string>& names);
  void clear();
  std::size_t size() const;

 private:
  struct Inputs {
    models::ExecutionEnvironment environment;
    corvane::js::PlatformToolsConfig platform_tools;
    corvane::js::runtime::RuntimeConfig limits;
    models::UserSettings user_settings;
    std::string name;
    std::string code;
    Variables variables;
    bool operator==(const Inputs&) const = default;
  };
  static Inputs inputs_of(const JsExtensionParams& params);
  struct Kept {
    Inputs inputs;
    std::shared_ptr<JsExtension> instance;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Kept> kept_;
};

}  // namespace quenlo::features::ext::jsbridge
