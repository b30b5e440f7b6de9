/*
 * Keeps one loaded extension per name and hands it out again while a request carries equal inputs.
 * A lookup compares the whole input record, so changed code or settings miss, and a successfully
 * created instance then replaces the old entry. The mutex guards the map alone and is not held
 * while an instance is being created. Removing an entry drops just the map's reference; callers
 * still holding the instance keep it alive.
 */
#include "features/ext/jsbridge/kept_instances.hpp"

#include <utility>

namespace quenlo::features::ext::jsbridge {

KeptInstances::Inputs KeptInstances::inputs_of(const JsExtensionParams& params) {
  Inputs inputs;
  inputs.environment = params.environment;
  inputs.platform_tools = params.platform_tools;
  inputs.limits = params.limits;
  inputs.user_settings = params.user_settings;
  inputs.name = params.name;
  inputs.code = params.code;
  inputs.variables = params.variables;
  return inputs;
}

std::shared_ptr<JsExtension> KeptInstances::find(const JsExtensionParams& params) const {
  if (params.console_sender || params.trace_sender || params.watchdog) return nullptr;
  const Inputs inputs = inputs_of(params);
  std::lock_guard lock(mutex_);
  auto found = kept_.find(inputs.name);
  if (found != kept_.end() && found->second.inputs == inputs) return found->second.instance;
  return nullptr;
}

Task<Result<std::shared_ptr<JsExtension>>> KeptInstances::get(JsExtensionParams params) {
  if (params.console_sender || params.trace_sender || params.watchdog)
    co_return co_await JsExtension::create(std::move(params));
  if (std::shared_ptr<JsExtension> kept = find(params)) co_return kept;
  Inputs inputs = inputs_of(params);
  CO_TRY(std::shared_ptr<JsExtension> instance, co_await JsExtension::create(std::move(params)));
  Kept kept;
  kept.inputs = std::move(inputs);
  kept.instance = instance;
  // Locked only after the await, so the mutex is not held across a suspension. Two overlapping
  // calls for one name may each create an instance; the later insert stays.
  std::lock_guard lock(mutex_);
  const std::string name = kept.inputs.name;
  kept_.insert_or_assign(name, std::move(kept));
  co_return instance;
}

void KeptInstances::forget(const std::string& name) {
  std::lock_guard lock(mutex_);
  kept_.erase(name);
}

void KeptInstances::keep_only(const std::set<std::string>& names) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return !names.contains(entry.first); });
}

void KeptInstances::clear() {
  // Declared before the lock, so it is destroyed after the unlock and the map's references are
  // released outside the mutex.
  std::map<std::string, Kept> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(kept_);
}

std::size_t KeptInstances::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace quenlo::features::ext::jsbridge
