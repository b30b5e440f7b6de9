#pragma once
// The window that previews one queued file, optionally in trim mode. Still
// images are drawn natively over the page; the page is told to draw them
// itself when that fails. Closing the window stops the trimmer's ffmpeg run
// and deletes its frames.
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::filepreview {

// The trimmer's frames, under the application cache directory.
inline constexpr std::string_view kTrimmerDirectory = "thumbnails-video-trimmer";
// The web UI's trimmer runs carry ids with this prefix.
inline constexpr std::string_view kTrimmerTaskPrefix = "thumbnails-";

// "file_id=<id>&trim=<true|false>", then "&native_preview=true" when wanted.
std::string preview_query(std::string_view file_id, bool trim, bool native_preview);

// Takes the native picture off the window; a failure is reported
// ("native-image-preview-remove").
void remove_native_image_preview(const shell::App& app, shell::Window& window);

namespace window_manager {

// On the main thread: opens or updates the window for the file. Failures are
// reported ("show-media-preview"), never returned.
void show_media_preview(shell::App& app, std::string file_id, bool trim);

// Stops a current trimmer run and deletes the trimmer's frames; failures are
// reported ("media-preview-close-cleanup-fs-error").
runtime::Task<void> on_preview_window_closed(shell::App& app);

}  // namespace window_manager

}  // namespace quenlo::features::filepreview
