/*
 * Tests whether files can be read and sorts the failures by error number. spawn_probe starts the
 * coroutine probe, which runs probe_all on the blocking pool and, once that has finished, reports
 * the failures one by one and raises a single event for all refusals.
 */
#include "features/mf/protected_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/analytics/privacy.hpp"
#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::protected_files_access {

namespace {

// For ENOENT this gives "No such file or directory (os error 2)".
Error probe_error(int err) { return Error::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

// Refused paths and the other failures, in the order the paths were given.
struct Outcome {
  std::vector<std::string> refused;
  std::vector<std::pair<std::string, int>> failed;
};

Outcome probe_all(const std::vector<std::string>& paths, const Opener& opener) {
  Outcome out;
  for (const auto& path : paths) {
    const int err = opener(path);
    if (err == 0) continue;
    // Only the privacy protection answers EPERM; a missing read right is EACCES.
    if (err == EPERM) out.refused.push_back(path);
    else out.failed.emplace_back(path, err);
  }
  return out;
}

}  // namespace

int open_and_read_one_byte(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte = 0;
  ssize_t n = 0;
  // A signal can interrupt the read before any byte arrives, which says nothing about access, so
  // it is tried again. An empty file gives n = 0 and counts as readable.
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

runtime::Task<void> probe(std::vector<std::string> paths, shell::App& app, Opener opener) {
  // Capturing by reference works because `paths` and `opener` live in the coroutine's frame, which
  // stays suspended until the job is done.
  auto job = [&paths, &opener] { return probe_all(paths, opener); };
  auto probed = co_await runtime::spawn_blocking(std::move(job));
  if (!probed) {
    app.report_error("mf-protected-file-access-probe-error", probed.error());
    co_return;
  }
  Outcome outcome = std::move(*probed);
  for (const auto& [path, err] : outcome.failed) {
    const Error error = probe_error(err).context("mf-protected-file-access-probe path=" + path);
    const nlohmann::json payload = {{"file", analytics::privacy::scrub_paths(path)}};
    app.report_error("mf-protected-file-access-probe-error", error, &payload);
  }

  auto& refused = outcome.refused;
  std::sort(refused.begin(), refused.end());
  // unique drops only neighbouring equals, hence the sort before it: b, a, b becomes a, b, b and
  // then a, b.
  refused.erase(std::unique(refused.begin(), refused.end()), refused.end());
  if (refused.empty()) co_return;
  frontend_events::FullDiskAccessRequired kind{std::move(refused)};
  if (auto raised = frontend_events::raise_ack_required_event(app, std::move(kind)); !raised)
    app.report_error("mf-protected-files-frontend-event-error", raised.error());
}

// The paths and the opener move into the task, but `app` stays a reference and must outlive it.
void spawn_probe(std::vector<std::string> paths, shell::App& app, Opener opener) {
  (void)app.spawn(probe(std::move(paths), app, std::move(opener)));
}

}  // namespace quenlo::features::mf::protected_files_access
