/*
 * Turns bootstrap statuses, error reports and the end of initialisation into a single line on
 * standard error. Success needs both a "SUCCESS" status and an ended initialisation, in either
 * order, so each of the two methods records its half and prints only when the other half is there.
 * One mutex guards the shared flags, and said_ is set before the line is printed, so whatever
 * comes later is ignored.
 */
#include "lib/start_report.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/delegate_errors.hpp"
#include "shell/app.hpp"

namespace quenlo::lib {

void print_start_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Standard error is unbuffered: one write, as the socket's line is written.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

StartReport::StartReport(Print print) : print_(std::move(print)) {}

void StartReport::install(shell::App& app, std::shared_ptr<StartReport> report) {
  app.listen(std::string(features::bootstrap::kStatusesEvent), [report](const shell::Event& event) {
    if (const auto type = event.payload.find("type"); type != event.payload.end() && type->is_string())
      report->bootstrap_status(type->get_ref<const std::string&>());
  });
}

void StartReport::error_reported(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (!said_ && !first_error_) first_error_ = std::string(id);
}

void StartReport::bootstrap_status(std::string_view type) {
  std::lock_guard lock(mutex_);
  if (said_) return;
  // A failure still wins over an earlier "SUCCESS" as long as the initialisation task has not
  // ended.
  if (type.ends_with("_ERROR")) return fail_locked();
  if (type != "SUCCESS") return;
  succeeded_ = true;
  if (!initialised_) return;
  said_ = true;
  print_(kReadyLine);
}

void StartReport::initialisation_ended(bool bootstrap_started) {
  std::lock_guard lock(mutex_);
  if (said_) return;
  initialised_ = true;
  if (!bootstrap_started) return fail_locked();
  if (!succeeded_) return;
  said_ = true;
  print_(kReadyLine);
}

// The bootstrap reports its failures under one id, which its status may
// overtake on the way here.
void StartReport::fail_locked() {
  // Expects the caller to hold mutex_, which one thread cannot lock twice.
  said_ = true;
  const std::string id = first_error_.value_or(std::string(features::bootstrap::delegate_errors::kReportId));
  print_(std::string(kStartFailedLine) + " " + id);
}

}  // namespace quenlo::lib
