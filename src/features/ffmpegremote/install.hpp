#pragma once
// What the program's ffmpeg runs add to the application: the ffmpeg runner
// over the dependency's executable, the web UI's remote executor and its
// commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::ffmpegremote {

// Registers the ffmpeg runner (the dependency's executable, the user's
// acceleration setting) and the remote executor over it.
Result<void> install(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
quenlo::commands::Start start();
quenlo::commands::Start kill();
quenlo::commands::Start get_video_duration();
quenlo::commands::Start get_gif_frames_metadata();
}  // namespace rows

}  // namespace quenlo::features::ffmpegremote
