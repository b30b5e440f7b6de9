/*
 * Puts the outputs of a finished batch on the clipboard. Each combined state event is parsed by
 * the listener and handed to on_combined_state, which acts only on the step from processing to
 * completed, gathers the output paths of the completed jobs whose source is switched on, and
 * writes them as one file list. The paths go into the monitor's ignore_next_paths before that
 * write, so that the clipboard monitor does not queue our own outputs again.
 */
#include "features/mediaclipboard/outputs.hpp"

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "features/clipboard/clipboard.hpp"
#include "features/ext/engine/state.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mediaclipboard/mediaclipboard.hpp"
#include "features/mediaclipboard/monitor.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediaclipboard {
namespace {

namespace ps = mf::processing_status;

runtime::Task<void> update(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state) {
  Result<void> done = co_await on_combined_state(handler, std::move(state));
  if (done) co_return;
  handler->app().report_error("media-clipboard-update-error", done.error());
}

}  // namespace

// A completed batch whose allSharedValues is still false stays at 1, so the step to 2 comes only
// when the output values can be read.
std::uint8_t phase_of(const mf::MediaFilesProcessingStatus& state) {
  if (std::holds_alternative<ps::Idle>(state.value)) return 0;
  if (const auto* completed = std::get_if<ps::Completed>(&state.value)) return completed->allSharedValues ? 2 : 1;
  return 1;
}

void listen_combined_state(std::shared_ptr<Handler> handler) {
  // Taken before the capture below moves the handler away.
  shell::App& app = handler->app();
  app.listen(std::string(mf::kCombinedStateAllEvent), [handler = std::move(handler)](const shell::Event& event) {
    std::optional<mf::MediaFilesProcessingStatus> state =
        mf::read_combined_state(handler->app(), event.text.str(), "media-clipboard-parse-error");
    if (state) handler->app().spawn(update(handler, std::move(*state)));
  });
}

runtime::Task<Result<void>> on_combined_state(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state) {
  const auto& parts = handler->parts();
  auto monitor = handler->monitor();
  const std::uint8_t phase = phase_of(state);
  {
    std::lock_guard lock(monitor->mutex);
    // The phase is recorded whatever follows. The sequence 0, 1, 2, 2 acts once, at the first 2:
    // there the earlier phase is 1, while at the second it is already 2. A 2 straight after 0 does
    // nothing.
    const std::uint8_t before = std::exchange(monitor->last_observed_phase, phase);
    if (before != 1 || phase != 2) co_return Result<void>{};
  }
  const bool others =
      co_await parts.user_settings->get(usersettings::settings::output_files_to_clipboard_on_complete_enabled);
  const bool from_monitor = co_await parts.user_settings->get(
      usersettings::settings::clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled);
  if (!others && !from_monitor) co_return Result<void>{};

  const auto jobs = parts.media->engine()->jobs.get_raw();
  const auto files = parts.media->snapshot_files();
  // A set, so a path that several jobs share is written once; the list comes out sorted.
  std::set<std::string> outputs;
  for (const auto& [id, job] : jobs) {
    const auto* completed = std::get_if<ext::engine::Job::Completed>(&job.state);
    if (completed == nullptr || !completed->shared_values || !completed->shared_values->output_files) continue;
    const auto file = files.find(id);
    // A job whose file is no longer in the snapshot has no known source and follows the general
    // setting.
    const bool counts = file == files.end() ? others
                        : std::holds_alternative<mf::source::ClipboardMonitor>(file->second.file_source)
                            ? from_monitor
                            : others;
    if (!counts) continue;
    for (const auto& output : *completed->shared_values->output_files) outputs.insert(output.path);
  }
  if (outputs.empty()) co_return Result<void>{};

  std::vector<std::string> paths(outputs.begin(), outputs.end());
  // The canonical forms serve only the monitor's comparison; the clipboard gets the paths as the
  // jobs gave them.
  auto canonicalise = [paths] {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) out.push_back(canonical_or_same(p));
    return out;
  };
  // A failure here returns before the clipboard is touched.
  CO_TRY_CTX(std::vector<std::filesystem::path> canonical, co_await runtime::spawn_blocking(std::move(canonicalise)),
             "media-clipboard-auto-compression-ignore-next-paths");
  {
    // Before the write: the monitor's next tick must find them.
    std::lock_guard lock(monitor->mutex);
    monitor->state.ignore_next_paths.insert(canonical.begin(), canonical.end());
  }
  Result<void> written = with_context(co_await parts.clipboard->set_file_list(paths), "media-clipboard-set-file-list");
  if (written) co_return Result<void>{};
  {
    std::lock_guard lock(monitor->mutex);
    // The write failed, so these paths are not expected back. Left in the set, they would make the
    // monitor skip a real copy of the same files.
    monitor->state.ignore_next_paths.clear();
  }
  Result<void> shown = frontend_events::emit_core_error(
      handler->app(), "media-clipboard-copy-error", written.error(),
      "Failed to copy completed output files to the clipboard. " + written.error().render());
  ignore_error(shown, "the failure is reported by the caller");
  co_return written;
}

}  // namespace quenlo::features::mediaclipboard
