#include "features/ext/engine/state_jobs.hpp"

namespace quenlo::features::ext::engine {

namespace state_jobs {

bool Jobs::busy(const Job& job) {
  return std::holds_alternative<Job::Pending>(job.state) || std::holds_alternative<Job::Running>(job.state);
}

std::optional<Job> Jobs::get(std::string_view id) const {
  return jobs_.with([&](const JobMap& jobs) -> std::optional<Job> {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  });
}

bool Jobs::contains(std::string_view id) const {
  return get(id).has_value();
}

std::uint64_t Jobs::version() const { return jobs_.version(); }

JobMap Jobs::get_raw() const {
  return jobs_.with([](const JobMap& jobs) { return jobs; });
}

bool Jobs::insert(const std::string& id, Job job) {
  return jobs_.change([&](JobMap& jobs) {
    auto [it, added] = jobs.try_emplace(id, job);
    if (added) return true;
    const bool changed = !Job::eq(it->second, job);
    it->second = std::move(job);
    return changed;
  });
}

bool Jobs::update(const std::string& id, Job job) {
  return jobs_.change([&](JobMap& jobs) {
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

std::optional<Job> Jobs::remove(std::string_view id) {
  return jobs_.change([&](JobMap& jobs) -> std::optional<Job> {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return std::nullopt;
    Job job = std::move(it->second);
    jobs.erase(it);
    return job;
  });
}

bool Jobs::any_busy() const {
  return jobs_.with([](const JobMap& jobs) {
    for (const auto& [id, job] : jobs)
      if (busy(job)) return true;
    return false;
  });
}

bool Jobs::is_busy(std::string_view id) const {
  return jobs_.with([&](const JobMap& jobs) {
    auto it = jobs.find(std::string(id));
    return it != jobs.end() && busy(it->second);
  });
}

bool Jobs::is_queued(std::string_view id) const {
  return jobs_.with([&](const JobMap& jobs) {
    auto it = jobs.find(std::string(id));
    return it != jobs.end() && std::holds_alternative<Job::Queued>(it->second.state);
  });
}

void JobDurations::mark_started(const std::string& id, Clock::time_point at) {
  return started_.with([&](TimeMap& times) { times.insert_or_assign(id, at); });
}

void JobDurations::mark_finished(const std::string& id, Clock::time_point at) {
  return finished_.with([&](TimeMap& times) { times.insert_or_assign(id, at); });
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
  const auto started = started_.with([&](const TimeMap& times) { return find_time(times, id); });
  if (!started) return std::nullopt;
  const auto finished = finished_.with([&](const TimeMap& times) { return find_time(times, id); });
  if (!finished || *finished < *started) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*finished - *started).count());
}

void JobDurations::mark_triggered(Clock::time_point at) {
  return triggered_.with([&](std::optional<Clock::time_point>& time) { time = at; });
}

std::optional<Clock::time_point> JobDurations::trigger_time() const {
  return triggered_.with([](const std::optional<Clock::time_point>& time) { return time; });
}

std::optional<Clock::time_point> JobDurations::started_at(std::string_view id) const {
  return started_.with([&](const TimeMap& times) { return find_time(times, id); });
}

std::optional<Clock::time_point> JobDurations::finished_at(std::string_view id) const {
  return finished_.with([&](const TimeMap& times) { return find_time(times, id); });
}

void JobDurations::clear_trigger_time() {
  return triggered_.with([](std::optional<Clock::time_point>& time) { time.reset(); });
}

void JobDurations::clear() {
  started_.with([](TimeMap& times) { times.clear(); });
  return finished_.with([](TimeMap& times) { times.clear(); });
}

void JobDurations::clear(std::string_view id) {
  const std::string key(id);
  started_.with([&](TimeMap& times) { times.erase(key); });
  return finished_.with([&](TimeMap& times) { times.erase(key); });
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

void Processes::insert(const std::string& id, Handle process) {
  return processes_.with([&](HandleMap& processes) { processes.insert_or_assign(id, std::move(process)); });
}

std::optional<Processes::Handle> Processes::remove(std::string_view id) {
  return processes_.with([&](HandleMap& processes) { return take(processes, id); });
}

std::optional<Processes::Handle> Processes::take_for_kill(std::string_view id) {
  return processes_.with([&](HandleMap& processes) { return take(processes, id); });
}

}  // namespace state_jobs

namespace state_output_files {

void PredictedOutputs::set(const std::string& id, std::vector<std::string> paths) {
  return paths_.with([&](PathsMap& all) { all.insert_or_assign(id, std::move(paths)); });
}

std::optional<std::vector<std::string>> PredictedOutputs::get(std::string_view id) const {
  return paths_.with([&](const PathsMap& all) { return state_jobs::find_copy(all, id); });
}

std::optional<std::vector<std::string>> PredictedOutputs::remove(std::string_view id) {
  return paths_.with([&](PathsMap& all) { return state_jobs::take(all, id); });
}

std::vector<std::string> PredictedOutputs::all() const {
  return paths_.with([](const PathsMap& table) {
    std::vector<std::string> joined;
    for (const auto& [id, paths] : table) joined.insert(joined.end(), paths.begin(), paths.end());
    return joined;
  });
}

}  // namespace state_output_files

namespace repl {

void RetainedInstances::insert(const std::string& id, RetainedInstance entry) {
  return entries_.with([&](InstanceMap& all) { all.insert_or_assign(id, std::move(entry)); });
}

std::optional<RetainedInstance> RetainedInstances::get(std::string_view id) const {
  return entries_.with([&](const InstanceMap& all) { return state_jobs::find_copy(all, id); });
}

std::optional<RetainedInstance> RetainedInstances::remove(std::string_view id) {
  return entries_.with([&](InstanceMap& all) { return state_jobs::take(all, id); });
}

std::vector<std::string> RetainedInstances::job_ids() const {
  return entries_.with([](const InstanceMap& all) {
    std::vector<std::string> ids;
    for (const auto& entry : all) ids.push_back(entry.first);
    return ids;
  });
}

std::vector<std::shared_ptr<jsbridge::JsExtension>> RetainedInstances::instances() const {
  return entries_.with([](const InstanceMap& all) {
    std::vector<std::shared_ptr<jsbridge::JsExtension>> out;
    for (const auto& entry : all) out.push_back(entry.second.instance);
    return out;
  });
}

}  // namespace repl

void ExecutionPresets::set(const std::string& id, std::uint64_t iteration, nlohmann::json presets) {
  return entries_.with([&](EntryMap& entries) {
    entries.insert_or_assign(id, Entry{std::move(presets), iteration});
  });
}

std::optional<ExecutionPresets::Entry> ExecutionPresets::get(std::string_view id) const {
  return entries_.with([&](const EntryMap& entries) -> std::optional<Entry> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  });
}

void ExecutionPresets::remove(std::string_view id) {
  return entries_.with([&](EntryMap& entries) { entries.erase(std::string(id)); });
}

}  // namespace quenlo::features::ext::engine
