/*
 * Checks whether the file can be previewed and, if so, posts the opening of its window to the main
 * thread, so the result covers only the lookup and the posting.
 */
#include "features/filepreview/commands.hpp"

#include <utility>

#include "features/filepreview/window_manager.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/status.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::filepreview::commands {

runtime::Task<Result<void>> show_window(std::string file_id, bool trim, shell::App& app) {
  const auto file = mf::Handler::managed_state(app)->get_file(file_id);
  if (!file) {
    const Error missing = Error::msg("media-preview-file-not-found");
    app.report_error("show-media-preview", missing);
    co_return fail(missing.context("show-media-preview"));
  }
  if (mf::is_audio_only(file->media_type, file->input_path)) co_return Result<void>{};
  shell::App* owner = &app;
  // The closure may run after this coroutine has ended, so it owns the id, and show_media_preview
  // looks the file up again.
  auto posted = runtime::post_to_main_thread([owner, id = std::move(file_id), trim]() mutable {
    window_manager::show_media_preview(*owner, std::move(id), trim);
  });
  co_return with_context(std::move(posted), "show-media-preview");
}

}  // namespace quenlo::features::filepreview::commands
