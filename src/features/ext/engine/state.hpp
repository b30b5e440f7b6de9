#pragma once
// What the engine keeps about its jobs while they exist, held by the
// media-files handler and shared by every task that reaches a job: the
// tables, the notification channel to the media-files side, and where the
// engine's bookkeeping goes (the application and the extensions database).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "features/ext/engine/job_event.hpp"
#include "features/ext/engine/state_jobs.hpp"
#include "features/ext/sql/database.hpp"
#include "runtime/channel.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::engine {

class State {
 public:
  // The notification channel never makes a sender wait, so events keep the
  // order they were sent in.
  State(shell::App& app, sql::Database database);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  state_jobs::Jobs jobs;
  state_jobs::JobDurations durations;
  ExecutionPresets execution_presets;
  state_jobs::Processes processes;
  state_output_files::PredictedOutputs predicted_outputs;
  repl::RetainedInstances retained_instances;

  shell::App& app() const { return *app_; }
  const sql::Database& database() const { return database_; }
  // The sending end every notification is sent on.
  const runtime::UnboundedSender<JobEvent>& notifications() const { return sender_; }
  // The receiving end, handed once to the task that reads the notifications;
  // none afterwards. Until then the events wait in the channel.
  std::optional<runtime::UnboundedReceiver<JobEvent>> take_notifications();

 private:
  using Channel = std::pair<runtime::UnboundedSender<JobEvent>, runtime::UnboundedReceiver<JobEvent>>;
  State(shell::App& app, sql::Database database, Channel channel);

  shell::App* app_;
  sql::Database database_;
  runtime::UnboundedSender<JobEvent> sender_;
  std::mutex receiver_mutex_;
  std::optional<runtime::UnboundedReceiver<JobEvent>> receiver_;
};

}  // namespace quenlo::features::ext::engine
