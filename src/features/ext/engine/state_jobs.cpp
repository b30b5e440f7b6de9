#include "features/ext/engine/state_jobs.hpp"

namespace quenlo::features::ext::engine {

namespace state_jobs {

bool Jobs::busy(const Job& job) {
  return std::holds_alternative<Job::Pending>(job.state) || std::holds_alternative<Job::Running>(job.state);
}

Result<std::optional<Job>> Jobs::get(std::string_view id) const {
  return jobs_.with("engine-jobs-get-poisoned-error", [&](const JobMap& jobs) -> std::optional<Job> {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  });
}

Result<bool> Jobs::contains(std::string_view id) const {
  auto job = TRY(get(id));
  return job.has_value();
}

Result<JobMap> Jobs::get_raw() const {
  return jobs_.with("engine-jobs-get-raw-poisoned-error", [](const JobMap& jobs) { return jobs; });
}

Result<bool> Jobs::insert(const std::string& id, Job job) {
  return jobs_.with("engine-jobs-insert-poisoned-error", [&](JobMap& jobs) {
    auto [it, added] = jobs.try_emplace(id, job);
    if (added) return true;
    const bool changed = !Job::eq(it->second, job);
    it->second = std::move(job);
    return changed;
  });
}

Result<bool> Jobs::update(const std::string& id, Job job) {
  return jobs_.with("ext-engine-jobs-update-poisoned-error", [&](JobMap& jobs) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return false;
    auto* old_completed = std::get_if<Job::Completed>(&it->second.state);
    auto* new_completed = std::get_if<Job::Completed>(&job.state);
    if (old_completed && new_completed) new_completed->shared_values = old_completed->shared_values;
    const bool changed = !Job::eq(it->second, job);
    it->second = std::move(job);
    return changed;
  });
}

Result<std::optional<Job>> Jobs::remove(std::string_view id) {
  return jobs_.with("ext-engine-jobs-remove-poisoned-error", [&](JobMap& jobs) -> std::optional<Job> {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return std::nullopt;
    Job job = std::move(it->second);
    jobs.erase(it);
    return job;
  });
}

Result<bool> Jobs::any_busy() const {
  return jobs_.with("ext-engine-jobs-any-busy-poisoned-error", [](const JobMap& jobs) {
    for (const auto& [id, job] : jobs)
      if (busy(job)) return true;
    return false;
  });
}

Result<bool> Jobs::is_busy(std::string_view id) const {
  return jobs_.with("ext-engine-jobs-is-busy-poisoned-error", [&](const JobMap& jobs) {
    auto it = jobs.find(std::string(id));
    return it != jobs.end() && busy(it->second);
  });
}

Result<bool> Jobs::is_queued(std::string_view id) const {
  return jobs_.with("ext-engine-jobs-is-queued-poisoned-error", [&](const JobMap& jobs) {
    auto it = jobs.find(std::string(id));
    return it != jobs.end() && std::holds_alternative<Job::Queued>(it->second.state);
  });
}

Result<void> JobDurations::mark_started(const std::string& id, Clock::time_point at) {
  return started_.with("engine-jobs-durations-mark-started-poisoned-error",
                       [&](TimeMap& times) { times.insert_or_assign(id, at); });
}

Result<void> JobDurations::mark_finished(const std::string& id, Clock::time_point at) {
  return finished_.with("engine-jobs-durations-mark-finished-poisoned-error",
                        [&](TimeMap& times) { times.insert_or_assign(id, at); });
}

namespace {
std::optional<Clock::time_point> find_time(const std::unordered_map<std::string, Clock::time_point>& times,
                                           std::string_view id) {
  auto it = times.find(std::string(id));
  if (it == times.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::uint64_t> JobDurations::duration_millis(std::string_view id) const {
  // One lock at a time: the start is read and its lock released before the finish is read.
  auto started = started_.with("engine-jobs-durations-started-poisoned-error",
                               [&](const TimeMap& times) { return find_time(times, id); });
  if (!started || !*started) return std::nullopt;
  auto finished = finished_.with("engine-jobs-durations-finished-poisoned-error",
                                 [&](const TimeMap& times) { return find_time(times, id); });
  if (!finished || !*finished) return std::nullopt;
  if (**finished < **started) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(**finished - **started).count());
}

Result<void> JobDurations::mark_triggered(Clock::time_point at) {
  return triggered_.with("ext-engine-jobs-durations-mark-triggered-poisoned-error",
                         [&](std::optional<Clock::time_point>& time) { time = at; });
}

Result<std::optional<Clock::time_point>> JobDurations::trigger_time() const {
  return triggered_.with("ext-engine-jobs-durations-trigger-time-poisoned-error",
                         [](const std::optional<Clock::time_point>& time) { return time; });
}

Result<std::optional<Clock::time_point>> JobDurations::started_at(std::string_view id) const {
  return started_.with("engine-jobs-durations-started-poisoned-error",
                       [&](const TimeMap& times) { return find_time(times, id); });
}

Result<std::optional<Clock::time_point>> JobDurations::finished_at(std::string_view id) const {
  return finished_.with("engine-jobs-durations-finished-poisoned-error",
                        [&](const TimeMap& times) { return find_time(times, id); });
}

Result<void> JobDurations::clear_trigger_time() {
  return triggered_.with("ext-engine-jobs-durations-clear-trigger-time-poisoned-error",
                         [](std::optional<Clock::time_point>& time) { time.reset(); });
}

Result<void> JobDurations::clear() {
  TRY(started_.with("ext-engine-jobs-durations-clear-poisoned-error", [](TimeMap& times) { times.clear(); }));
  return finished_.with("ext-engine-jobs-durations-clear-poisoned-error", [](TimeMap& times) { times.clear(); });
}

Result<void> JobDurations::clear(std::string_view id) {
  const std::string key(id);
  TRY(started_.with("ext-engine-jobs-durations-clear-poisoned-error", [&](TimeMap& times) { times.erase(key); }));
  return finished_.with("ext-engine-jobs-durations-clear-poisoned-error", [&](TimeMap& times) { times.erase(key); });
}

std::uint64_t unix_millis(Clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, std::string_view id) {
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view id) {
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

Result<void> Processes::insert(const std::string& id, Handle process) {
  return processes_.with("ext-engine-processes-insert-poisoned-error",
                         [&](HandleMap& processes) { processes.insert_or_assign(id, std::move(process)); });
}

Result<std::optional<Processes::Handle>> Processes::remove(std::string_view id) {
  return processes_.with("ext-engine-processes-remove-poisoned-error",
                         [&](HandleMap& processes) { return take(processes, id); });
}

Result<std::optional<Processes::Handle>> Processes::take_for_kill(std::string_view id) {
  return processes_.with("ext-engine-processes-kill-poisoned-error",
                         [&](HandleMap& processes) { return take(processes, id); });
}

}  // namespace state_jobs

namespace state_output_files {

constexpr std::string_view kPredictedLock = "engine-jobs-output-files-predicted-poisoned-error";

Result<void> PredictedOutputs::set(const std::string& id, std::vector<std::string> paths) {
  return paths_.with(kPredictedLock, [&](PathsMap& all) { all.insert_or_assign(id, std::move(paths)); });
}

Result<std::optional<std::vector<std::string>>> PredictedOutputs::get(std::string_view id) const {
  return paths_.with(kPredictedLock, [&](const PathsMap& all) { return state_jobs::find_copy(all, id); });
}

Result<std::optional<std::vector<std::string>>> PredictedOutputs::remove(std::string_view id) {
  return paths_.with(kPredictedLock, [&](PathsMap& all) { return state_jobs::take(all, id); });
}

}  // namespace state_output_files

namespace repl {

constexpr std::string_view kReplLock = "ext-js-repl-state-poisoned";

Result<void> RetainedInstances::insert(const std::string& id, RetainedInstance entry) {
  return entries_.with(kReplLock, [&](InstanceMap& all) { all.insert_or_assign(id, std::move(entry)); });
}

Result<std::optional<RetainedInstance>> RetainedInstances::get(std::string_view id) const {
  return entries_.with(kReplLock, [&](const InstanceMap& all) { return state_jobs::find_copy(all, id); });
}

Result<std::optional<RetainedInstance>> RetainedInstances::remove(std::string_view id) {
  return entries_.with(kReplLock, [&](InstanceMap& all) { return state_jobs::take(all, id); });
}

Result<std::vector<std::string>> RetainedInstances::job_ids() const {
  return entries_.with(kReplLock, [](const InstanceMap& all) {
    std::vector<std::string> ids;
    for (const auto& entry : all) ids.push_back(entry.first);
    return ids;
  });
}

Result<std::vector<std::shared_ptr<jsbridge::JsExtension>>> RetainedInstances::instances() const {
  return entries_.with(kReplLock, [](const InstanceMap& all) {
    std::vector<std::shared_ptr<jsbridge::JsExtension>> out;
    for (const auto& entry : all) out.push_back(entry.second.instance);
    return out;
  });
}

}  // namespace repl

Result<void> ExecutionPresets::set(const std::string& id, std::uint64_t iteration, nlohmann::json presets) {
  return entries_.with("execution-presets-set-poisoned", [&](EntryMap& entries) {
    entries.insert_or_assign(id, Entry{std::move(presets), iteration});
  });
}

Result<std::optional<ExecutionPresets::Entry>> ExecutionPresets::get(std::string_view id) const {
  return entries_.with("execution-presets-get-poisoned", [&](const EntryMap& entries) -> std::optional<Entry> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  });
}

Result<void> ExecutionPresets::remove(std::string_view id) {
  return entries_.with("execution-presets-remove-poisoned", [&](EntryMap& entries) { entries.erase(std::string(id)); });
}

}  // namespace quenlo::features::ext::engine
