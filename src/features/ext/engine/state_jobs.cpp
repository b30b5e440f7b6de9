/*
 * Runs each table operation as one short step under that table's lock. Job writes go through
 * Table::store or Jobs::remove, which keep the busy and queued counts, the outcome counter and the
 * stamps in step with the map, so readers can count jobs or follow changes without a scan. A
 * follower passes back the mark of its last answer; the job stamps, or a ChangeLog for finish
 * times and predicted outputs, turn it into the ids changed since, or into a whole-table answer
 * when it is too old.
 */
#include "features/ext/engine/state_jobs.hpp"

#include <algorithm>

namespace quenlo::features::ext::engine {

namespace state_jobs {

bool Jobs::busy(const Job& job) {
  return std::holds_alternative<Job::Pending>(job.state) || std::holds_alternative<Job::Running>(job.state);
}

namespace {
std::size_t busy_of(const Job& job) { return Jobs::busy(job) ? 1 : 0; }
std::size_t queued_of(const Job& job) { return std::holds_alternative<Job::Queued>(job.state) ? 1 : 0; }
}  // namespace

namespace {
// Removed ids remembered beyond the live ones before the oldest are dropped.
constexpr std::size_t kRemembered = 1024;
}  // namespace

// Keeps one by_stamp entry per id by erasing the earlier stamp first. An id stored at 3 and again
// at 7 is found only under 7, so a reader at mark 5 meets it once and a reader at mark 7 not at
// all.
void Jobs::Table::touch(const std::string& id) {
  auto [at, added] = stamps.try_emplace(id, 0);
  if (!added) by_stamp.erase(at->second);
  at->second = ++stamp;
  by_stamp.emplace(stamp, id);
}

namespace {
// 0: may still place outputs, 1: completed, 2: failed.
int outcome_of(const Job& job) {
  if (std::holds_alternative<Job::Completed>(job.state)) return 1;
  return std::holds_alternative<Job::Error>(job.state) ? 2 : 0;
}
// The pointer leads into the job itself, so it must not outlive or survive a change of that job.
// Null means no values were handed back, which differs from values whose file list is none.
const std::optional<std::vector<OutputFileInfo>>* placed_of(const Job& job) {
  const auto* completed = std::get_if<Job::Completed>(&job.state);
  if (!completed || !completed->shared_values) return nullptr;
  return &completed->shared_values->output_files;
}
bool same_outcome(const Job& a, const Job& b) {
  if (outcome_of(a) != outcome_of(b)) return false;
  const auto* pa = placed_of(a);
  const auto* pb = placed_of(b);
  // With at least one null, the pointers are equal only when both are, so gaining or losing the
  // shared values counts as a new outcome.
  if (!pa || !pb) return pa == pb;
  return *pa == *pb;
}
}  // namespace

// Needs a live entry. The old job's counts and outcome are read before the move overwrites it:
// Queued to Running takes one from queued and adds one to busy, Pending to Running leaves both
// totals alone. An equal job still gets a new stamp.
void Jobs::Table::store(JobMap::iterator it, Job job) {
  busy -= busy_of(it->second);
  queued -= queued_of(it->second);
  if (!same_outcome(it->second, job)) ++outcomes;
  it->second = std::move(job);
  busy += busy_of(it->second);
  queued += queued_of(it->second);
  touch(it->first);
}

// Memory stays bounded when files come and go for ever; a reader whose mark
// is older than a forgotten removal reads the whole table once.
void Jobs::Table::forget_removals() {
  // Starts above the larger of 1024 and the live count, then cuts down to half the live count.
  // With 100 live jobs the 1025th remembered removal drops the oldest 975 and leaves 50, so the
  // walk past live entries is not repeated at every removal.
  if (removed <= std::max(kRemembered, jobs.size())) return;
  for (auto it = by_stamp.begin(); it != by_stamp.end() && removed > jobs.size() / 2;) {
    if (jobs.contains(it->second)) {
      ++it;
      continue;
    }
    // The walk goes from the oldest stamp up, so this mark only rises. A reader exactly at it has
    // already been told of the removal; a lower mark gets the whole table.
    forgotten = it->first;
    stamps.erase(it->second);
    it = by_stamp.erase(it);
    --removed;
  }
}

std::uint64_t Jobs::outcome_version() const {
  return jobs_.with([](const Table& table) { return table.outcomes; });
}

std::optional<Job> Jobs::get(std::string_view id) const {
  return jobs_.with([&](const Table& table) -> std::optional<Job> {
    auto it = table.jobs.find(id);
    if (it == table.jobs.end()) return std::nullopt;
    return it->second;
  });
}

bool Jobs::contains(std::string_view id) const {
  return jobs_.with([&](const Table& table) { return table.jobs.contains(id); });
}

std::uint64_t Jobs::version() const { return jobs_.version(); }

JobMap Jobs::get_raw() const {
  return jobs_.with([](const Table& table) { return table.jobs; });
}

JobChanges Jobs::changes_since(std::optional<std::uint64_t> mark) const {
  JobChanges changes;
  const ChangesMark at = visit_changes_since(mark, [&](const std::string& id, const Job* job) {
    // The job pointer is good only while the lock is held, so the copy is made inside the visit.
    changes.jobs.emplace_back(id, job ? std::optional<Job>(*job) : std::nullopt);
  });
  changes.mark = at.mark;
  changes.whole = at.whole;
  return changes;
}

bool Jobs::insert(const std::string& id, Job job) {
  return jobs_.change([&](Table& table) {
    // A new id starts as a queued placeholder so that it can take the same path through store as a
    // replacement.
    auto [it, added] = table.jobs.try_emplace(id, Job{Job::Queued{}});
    if (added) {
      ++table.queued;  // the placeholder, taken back by store
      // Counted here because a new queued job has the same outcome as the placeholder, and store
      // would see no change.
      ++table.outcomes;
      // A stamp without a job means a remembered removal, which is now live again. This must come
      // before store, which stamps the id and would make the test true for every new one.
      if (table.stamps.contains(id)) --table.removed;
      table.store(it, std::move(job));
      return true;
    }
    // Compared first, since store overwrites the old job and moves the new one away.
    const bool changed = !Job::eq(it->second, job);
    table.store(it, std::move(job));
    return changed;
  });
}

bool Jobs::update(const std::string& id, Job job) {
  return jobs_.change([&](Table& table) {
    auto it = table.jobs.find(id);
    if (it == table.jobs.end()) return false;
    auto* old_completed = std::get_if<Job::Completed>(&it->second.state);
    auto* new_completed = std::get_if<Job::Completed>(&job.state);
    // Carried over before the comparison and store, so different values in the incoming job count
    // neither as a change nor as a new outcome.
    if (old_completed && new_completed) new_completed->shared_values = old_completed->shared_values;
    const bool changed = !Job::eq(it->second, job);
    table.store(it, std::move(job));
    return changed;
  });
}

std::optional<Job> Jobs::remove(std::string_view id) {
  return jobs_.change([&](Table& table) -> std::optional<Job> {
    auto it = table.jobs.find(id);
    if (it == table.jobs.end()) return std::nullopt;
    Job job = std::move(it->second);
    table.busy -= busy_of(job);
    table.queued -= queued_of(job);
    ++table.outcomes;
    // Erasing the entry destroys its key, and touch still needs it afterwards.
    const std::string key = it->first;
    table.jobs.erase(it);
    // The removal takes a stamp of its own, so followers visit the id, find no job and are given
    // null.
    table.touch(key);
    ++table.removed;
    table.forget_removals();
    return job;
  });
}

bool Jobs::any_busy() const { return busy_count() > 0; }

// Both counts are read under one lock, so a job passing from queued to busy cannot slip between
// two reads.
bool Jobs::any_busy_or_queued() const {
  return jobs_.with([](const Table& table) { return table.busy + table.queued > 0; });
}

std::size_t Jobs::busy_count() const {
  return jobs_.with([](const Table& table) { return table.busy; });
}

bool Jobs::is_busy(std::string_view id) const { return phase(id) == Phase::Busy; }

bool Jobs::is_queued(std::string_view id) const { return phase(id) == Phase::Queued; }

Jobs::Phase Jobs::phase(std::string_view id) const {
  return jobs_.with([&](const Table& table) {
    auto it = table.jobs.find(id);
    return it == table.jobs.end() ? Phase::None : phase_of(it->second);
  });
}

Jobs::Phase Jobs::phase_of(const Job& job) {
  if (busy(job)) return Phase::Busy;
  // Whatever is neither busy nor queued counts as finished, failed jobs included.
  return std::holds_alternative<Job::Queued>(job.state) ? Phase::Queued : Phase::Finished;
}

// A restart leaves the earlier finish time in place. As long as that lies before the new start,
// duration_millis gives none until the next finish is marked.
void JobDurations::mark_started(const std::string& id, Clock::time_point at) {
  return started_.with([&](TimeMap& times) { times.insert_or_assign(id, at); });
}

namespace {
// Changes remembered for the readers that follow them.
constexpr std::size_t kChangeLogKept = 4096;
}  // namespace

// Unlike the job stamps, an id logged twice appears twice. The 4097th entry pushes out stamp 1 and
// sets forgotten_ to 1: a reader at mark 1 can still follow on from stamp 2, while one at mark 0
// must read everything.
void ChangeLog::logged(const std::string& id) {
  log_.emplace_back(++stamp_, id);
  if (log_.size() <= kChangeLogKept) return;
  forgotten_ = log_.front().first;
  log_.pop_front();
}

void ChangeLog::all_changed() {
  log_.clear();
  // Taking a fresh stamp puts every mark given out so far below forgotten_. After stamp 7 this
  // becomes 8, so mark 7 reads the whole table and mark 8 gets no ids.
  forgotten_ = ++stamp_;
}

ChangeLog::Since ChangeLog::since(std::optional<std::uint64_t> mark) const {
  Since changes{.mark = stamp_, .whole = !mark || *mark < forgotten_, .ids = {}};
  // No ids are listed for a whole answer; the reader goes to the table itself.
  if (changes.whole) return changes;
  // Stamps rise along the log, so a binary search finds the first entry newer than the mark. A
  // mark equal to stamp_ finds the end and yields nothing.
  const auto first = std::upper_bound(log_.begin(), log_.end(), *mark,
                                      [](std::uint64_t at, const auto& entry) { return at < entry.first; });
  for (auto it = first; it != log_.end(); ++it) changes.ids.push_back(it->second);
  return changes;
}

void JobDurations::mark_finished(const std::string& id, Clock::time_point at) {
  return finished_.with([&](Finished& finished) {
    finished.times.insert_or_assign(id, at);
    // Logged under the same lock as the time, so a reader told of the id finds this time or a
    // later change.
    finished.log.logged(id);
  });
}

JobDurations::FinishChanges JobDurations::finish_changes_since(std::optional<std::uint64_t> mark) const {
  return finished_.with([&](const Finished& finished) { return finished.log.since(mark); });
}

std::optional<Clock::time_point> JobDurations::find_time(const TimeMap& times, std::string_view id) {
  auto it = times.find(id);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> JobDurations::duration_millis(std::string_view id) const {
  // One lock at a time: the start is read and its lock released before the finish is read.
  const auto started = started_.with([&](const TimeMap& times) { return find_time(times, id); });
  if (!started) return std::nullopt;
  const auto finished =
      finished_.with([&](const Finished& finished) { return find_time(finished.times, id); });
  // Wall clocks can be set back, and a negative span would wrap to a huge unsigned number.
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
  return finished_.with([&](const Finished& finished) { return find_time(finished.times, id); });
}

void JobDurations::clear_trigger_time() {
  return triggered_.with([](std::optional<Clock::time_point>& time) { time.reset(); });
}

// The trigger time stays. Between the two locks a reader may find a finish without a start, for
// which duration_millis gives none.
void JobDurations::clear() {
  started_.with([](TimeMap& times) { times.clear(); });
  return finished_.with([](Finished& finished) {
    finished.times.clear();
    finished.log.all_changed();
  });
}

void JobDurations::clear(std::string_view id) {
  const std::string key(id);
  started_.with([&](TimeMap& times) { times.erase(key); });
  return finished_.with([&](Finished& finished) {
    // Clearing an id that had no finish time is not logged, so it pushes no real change out of the
    // log.
    if (finished.times.erase(key) > 0) finished.log.logged(key);
  });
}

std::uint64_t unix_millis(Clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {
// Finds and erases in one step under the caller's lock, so of two callers after the same id only
// one gets the value.
template <class Map>
std::optional<typename Map::mapped_type> take(Map& map, std::string_view id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  auto value = std::move(it->second);
  map.erase(it);
  return value;
}
template <class Map>
std::optional<typename Map::mapped_type> find_copy(const Map& map, std::string_view id) {
  auto it = map.find(id);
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

// Shares the table with remove: whichever comes first gets the handle, and the other gets none.
std::optional<Processes::Handle> Processes::take_for_kill(std::string_view id) {
  return processes_.with([&](HandleMap& processes) { return take(processes, id); });
}

}  // namespace state_jobs

namespace state_output_files {

void PredictedOutputs::set(const std::string& id, std::vector<std::string> paths) {
  return paths_.change([&](Table& table) {
    table.paths.insert_or_assign(id, std::move(paths));
    table.log.logged(id);
  });
}

std::optional<std::vector<std::string>> PredictedOutputs::get(std::string_view id) const {
  return paths_.with([&](const Table& table) { return state_jobs::find_copy(table.paths, id); });
}

std::optional<std::vector<std::string>> PredictedOutputs::remove(std::string_view id) {
  return paths_.change([&](Table& table) {
    std::optional<std::vector<std::string>> taken = state_jobs::take(table.paths, id);
    // Only a real removal is logged; an unknown id gives followers nothing to read again.
    if (taken) table.log.logged(std::string(id));
    return taken;
  });
}

state_jobs::ChangeLog::Since PredictedOutputs::changes_since(std::optional<std::uint64_t> mark) const {
  return paths_.with([&](const Table& table) { return table.log.since(mark); });
}

std::vector<std::string> PredictedOutputs::all() const {
  return paths_.with([](const Table& table) {
    std::vector<std::string> joined;
    // A path predicted by two jobs appears twice.
    for (const auto& [id, paths] : table.paths) joined.insert(joined.end(), paths.begin(), paths.end());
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
    // Copying the shared pointers keeps the instances alive after the lock is released, even if
    // their entries are removed meanwhile.
    for (const auto& entry : all) out.push_back(entry.second.instance);
    return out;
  });
}

}  // namespace repl

// Writing and reading back the text happen before the lock is taken, which then covers only the
// insertion.
void ExecutionPresets::set(const std::string& id, std::uint64_t iteration, nlohmann::json presets) {
  Stored stored{decltype(Stored::presets)(std::in_place_type<nlohmann::json>, std::move(presets)), iteration};
  const auto& tree = std::get<nlohmann::json>(stored.presets);
  // Text that cannot be written (invalid UTF-8) or would read back otherwise
  // (a number JSON cannot carry) keeps the tree.
  std::string text = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A failed parse gives a discarded value, which is equal to no tree. An infinite number is
  // written as null and so keeps the tree. The emplace destroys what tree refers to, so it must
  // not be used after this.
  if (nlohmann::json::parse(text, nullptr, false) == tree) stored.presets.emplace<std::string>(std::move(text));
  return entries_.with([&](EntryMap& entries) { entries.insert_or_assign(id, std::move(stored)); });
}

std::optional<ExecutionPresets::Entry> ExecutionPresets::get(std::string_view id) const {
  // The entry is copied out under the lock and parsed after it, so a large tree does not hold up
  // other jobs.
  std::optional<Stored> stored = entries_.with([&](const EntryMap& entries) -> std::optional<Stored> {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  });
  if (!stored) return std::nullopt;
  Entry entry;
  entry.iteration = stored->iteration;
  // This parse does not fail on stored text, since set keeps only text that it has already read
  // back.
  if (auto* text = std::get_if<std::string>(&stored->presets)) entry.presets = nlohmann::json::parse(*text);
  else entry.presets = std::move(std::get<nlohmann::json>(stored->presets));
  return entry;
}

void ExecutionPresets::remove(std::string_view id) {
  return entries_.with([&](EntryMap& entries) {
    if (const auto it = entries.find(id); it != entries.end()) entries.erase(it);
  });
}

}  // namespace quenlo::features::ext::engine
