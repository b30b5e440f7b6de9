#pragma once
// The engine's tables, keyed by job id (the media file's id). Each sits
// behind its own lock, held for one lookup, insert, update or removal and
// never across a wait; no operation holds two of them at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "features/ext/engine/job/job.hpp"
#include "features/ext/jsbridge/fwd.hpp"
#include "service/osexec/fwd.hpp"
#include "utils/locked.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine {

// The job of each media file that has one.
namespace state_jobs {

using JobMap = utils::StringMap<Job>;
using Clock = std::chrono::system_clock;

// The ids of a table's changes, each stamped, the newest kept: for readers
// that follow the table from marks of their own.
class ChangeLog {
 public:
  // The ids changed after `mark`, in order; `whole` when the mark is none or
  // older than what is kept: every id may then have changed.
  struct Since {
    std::uint64_t mark = 0;
    bool whole = false;
    std::vector<std::string> ids;
  };
  void logged(const std::string& id);
  // Everything changed at once: every older mark reads the whole table.
  void all_changed();
  Since since(std::optional<std::uint64_t> mark) const;

 private:
  std::uint64_t stamp_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> log_;
  // Changes stamped up to here are no longer in the log.
  std::uint64_t forgotten_ = 0;
};

// The jobs stored after a reader's mark, each as it is now.
struct JobChanges {
  // What the reader passes next time.
  std::uint64_t mark = 0;
  // The mark was none, or older than the removals the table remembers:
  // `jobs` is then the whole table, and an id not in it has no job.
  bool whole = false;
  // Each changed id once; none for a job taken out.
  std::vector<std::pair<std::string, std::optional<Job>>> jobs;
};

class Jobs {
 public:
  // A copy of the job, or none.
  std::optional<Job> get(std::string_view id) const;
  bool contains(std::string_view id) const;
  // A copy of the whole table.
  JobMap get_raw() const;
  // Moves on with every insert, update and removal; read before a copy, it
  // tells whether a later copy can differ.
  std::uint64_t version() const;
  // What was stored or removed after `mark` (none: everything); any number
  // of readers, each keeping its own mark. Costs the changes, not the table.
  JobChanges changes_since(std::optional<std::uint64_t> mark) const;
  // The same under the table's lock, without a copy of any job: f(id, job)
  // for each change, with null for a job taken out.
  struct ChangesMark {
    std::uint64_t mark = 0;
    bool whole = false;
  };
  template <class F>
  ChangesMark visit_changes_since(std::optional<std::uint64_t> mark, F&& f) const {
    return jobs_.with([&](const Table& table) {
      const ChangesMark at{.mark = table.stamp, .whole = !mark || *mark < table.forgotten};
      if (at.whole) {
        for (const auto& [id, job] : table.jobs) f(id, &job);
        return at;
      }
      for (auto it = table.by_stamp.upper_bound(*mark); it != table.by_stamp.end(); ++it) {
        const auto job = table.jobs.find(it->second);
        f(it->second, job == table.jobs.end() ? nullptr : &job->second);
      }
      return at;
    });
  }
  // Moves on only when what a job means to other files' output names
  // changes: added or removed, becoming or ceasing to be completed or failed,
  // or its placed outputs. Progress leaves it.
  std::uint64_t outcome_version() const;
  // f(table) under the table's lock, for a reader of many jobs that needs no
  // copy; f takes no other lock.
  template <class F>
  auto read(F&& f) const {
    return jobs_.with([&](const Table& table) { return f(std::as_const(table.jobs)); });
  }
  // Stores the job whether or not the id was there; whether the table changed
  // (change-detection equality).
  bool insert(const std::string& id, Job job);
  // Stores the job only when the id is there. A completed job that stays
  // completed keeps the values it already handed back.
  bool update(const std::string& id, Job job);
  // Takes the job out; none when it was not there.
  std::optional<Job> remove(std::string_view id);
  // Whether any job is pending or running.
  bool any_busy() const;
  // Whether any job is pending, running or waiting its turn: between one
  // job's end and the next one's start none is busy, yet the list is not idle.
  bool any_busy_or_queued() const;
  // How many jobs are pending or running.
  std::size_t busy_count() const;
  // Whether this id's job is pending or running; no job is not busy.
  bool is_busy(std::string_view id) const;
  // Whether this id's job is queued.
  bool is_queued(std::string_view id) const;
  // Where this id's job stands, without a copy of it.
  enum class Phase : std::uint8_t { None, Queued, Busy, Finished };
  Phase phase(std::string_view id) const;
  // The same of a job at hand, for a reader of many under one read().
  static Phase phase_of(const Job& job);

  static bool busy(const Job& job);

 private:
  struct Table {
    JobMap jobs;
    std::size_t busy = 0;
    std::size_t queued = 0;
    // Each store and removal takes the next stamp; every id keeps its last
    // one, a removed id too until it is forgotten.
    std::uint64_t stamp = 0;
    utils::StringMap<std::uint64_t> stamps;
    std::map<std::uint64_t, std::string> by_stamp;
    std::size_t removed = 0;
    std::uint64_t outcomes = 0;
    // Removals stamped up to here are forgotten.
    std::uint64_t forgotten = 0;

    void store(JobMap::iterator it, Job job);
    void touch(const std::string& id);
    void forget_removals();
  };
  utils::Versioned<Table> jobs_;
};

// When each job started and finished, and when processing was last started.
// All wall-clock times; a mark replaces the earlier one.
class JobDurations {
 public:
  void mark_started(const std::string& id, Clock::time_point at = Clock::now());
  void mark_finished(const std::string& id, Clock::time_point at = Clock::now());
  // Whole milliseconds from start to finish; none when either is missing
  // or the finish lies before the start.
  std::optional<std::uint64_t> duration_millis(std::string_view id) const;

  void mark_triggered(Clock::time_point at = Clock::now());
  std::optional<Clock::time_point> trigger_time() const;
  std::optional<Clock::time_point> started_at(std::string_view id) const;
  std::optional<Clock::time_point> finished_at(std::string_view id) const;
  // f(finished) under one lock, where finished(id) gives what finished_at(id)
  // would: for a reader of many files' times.
  template <class F>
  void read_finished(F&& f) const {
    finished_.with([&](const Finished& finished) {
      f([&finished](const std::string& id) { return find_time(finished.times, id); });
    });
  }
  // The ids whose finish time was set or cleared after `mark`, for a reader
  // that keeps its own; `whole` when the mark is none or older than what is
  // remembered: every time may then have changed.
  using FinishChanges = ChangeLog::Since;
  FinishChanges finish_changes_since(std::optional<std::uint64_t> mark) const;

  // Forgets the trigger time.
  void clear_trigger_time();
  // Empties both maps.
  void clear();
  // Removes one id from both maps.
  void clear(std::string_view id);

 private:
  using TimeMap = utils::StringMap<Clock::time_point>;
  static std::optional<Clock::time_point> find_time(const TimeMap& times, std::string_view id);
  struct Finished {
    TimeMap times;
    // Each setting and clearing.
    ChangeLog log;
  };
  utils::Locked<TimeMap> started_;
  utils::Locked<Finished> finished_;
  utils::Locked<std::optional<Clock::time_point>> triggered_;
};

// Whole milliseconds since 1970; a time before it gives 0.
std::uint64_t unix_millis(Clock::time_point time);

// The process of each job's running stage; cancellation kills it from here.
class Processes {
 public:
  using Handle = std::shared_ptr<service::osexec::process::Process>;

  // Replaces an earlier entry.
  void insert(const std::string& id, Handle process);
  // Takes the entry out; none when there was none.
  std::optional<Handle> remove(std::string_view id);
  // The same, for a caller about to kill it.
  std::optional<Handle> take_for_kill(std::string_view id);

 private:
  using HandleMap = utils::StringMap<Handle>;
  utils::Locked<HandleMap> processes_;
};

}  // namespace state_jobs

// Where each job's outputs are about to be written: the files the queue
// must not take up as new input.
namespace state_output_files {

class PredictedOutputs {
 public:
  void set(const std::string& id, std::vector<std::string> paths);
  std::optional<std::vector<std::string>> get(std::string_view id) const;
  std::optional<std::vector<std::string>> remove(std::string_view id);
  // f(map of id to paths) under the lock, for a reader of many.
  template <class F>
  auto read(F&& f) const {
    return paths_.with([&](const Table& table) { return f(table.paths); });
  }
  // Moves on with every set and removal.
  std::uint64_t version() const { return paths_.version(); }
  // The ids set or removed after `mark`, for a reader that keeps its own.
  state_jobs::ChangeLog::Since changes_since(std::optional<std::uint64_t> mark) const;
  // Every job's paths, the lists joined in the table's order.
  std::vector<std::string> all() const;

 private:
  using PathsMap = utils::StringMap<std::vector<std::string>>;
  struct Table {
    PathsMap paths;
    state_jobs::ChangeLog log;
  };
  utils::Versioned<Table> paths_;
};

}  // namespace state_output_files

// The extension instance of each running job, kept for the debug tools' REPL.
namespace repl {

struct RetainedInstance {
  std::shared_ptr<jsbridge::JsExtension> instance;
  std::string extension_name;
  std::string input_file_path;
};

class RetainedInstances {
 public:
  // Replaces an earlier entry.
  void insert(const std::string& id, RetainedInstance entry);
  std::optional<RetainedInstance> get(std::string_view id) const;
  std::optional<RetainedInstance> remove(std::string_view id);
  // The ids that have an entry, in the table's order.
  std::vector<std::string> job_ids() const;
  // Every instance, for changes that apply to all of them.
  std::vector<std::shared_ptr<jsbridge::JsExtension>> instances() const;

 private:
  using InstanceMap = utils::StringMap<RetainedInstance>;
  utils::Locked<InstanceMap> entries_;
};

}  // namespace repl

// The presets each job ran with, and its attempts count.
class ExecutionPresets {
 public:
  struct Entry {
    nlohmann::json presets;
    std::uint64_t iteration = 0;
    bool operator==(const Entry&) const = default;
  };

  void set(const std::string& id, std::uint64_t iteration, nlohmann::json presets);
  std::optional<Entry> get(std::string_view id) const;
  // An absent id is fine.
  void remove(std::string_view id);

 private:
  // Kept as compact text: a presets tree takes several times the memory of
  // its text, and every finished job of a batch keeps its own. Presets whose
  // text would not read back as the same tree stay a tree.
  struct Stored {
    std::variant<std::string, nlohmann::json> presets;
    std::uint64_t iteration = 0;
  };
  using EntryMap = utils::StringMap<Stored>;
  utils::Locked<EntryMap> entries_;
};

}  // namespace quenlo::features::ext::engine
