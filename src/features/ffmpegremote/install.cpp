/*
 * Builds one ffmpeg runner from two lookups, one from a program name to its executable path and
 * one for the hardware acceleration setting, and manages it together with an executor made from
 * it. The rows then bind command bodies to the web UI's argument names and to that managed
 * executor.
 */
#include "features/ffmpegremote/install.hpp"

#include <memory>
#include <string>

#include "commands/wrapper/wrapper.hpp"
#include "features/deps/provider.hpp"
#include "features/ffmpegremote/commands.hpp"
#include "features/ffmpegremote/executor.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ffmpegremote {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The provider and the storage are looked up once, here; the path and the setting are asked for
  // anew on each call of the lambdas.
  auto ffmpeg = std::make_shared<quenlo::service::ffmpeg::Ffmpeg>(
      [deps = deps::provider::Provider::managed(app)](std::string name) {
        return deps->executable_path(std::move(name));
      },
      [settings = usersettings::storage::Storage::managed(app)] {
        return settings->get(usersettings::settings::hardware_acceleration);
      });
  app.manage(ffmpeg);
  // The executor takes the runner by value, so it works on its own copy.
  app.manage(std::make_shared<Executor>(app, *ffmpeg));
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start start() { return command(&ffmpegremote::commands::start, arg("taskId"), arg("ffmpegArgs"), state("executor")); }
Start kill() { return command(&ffmpegremote::commands::kill, state("executor")); }
Start get_video_duration() {
  return command(&ffmpegremote::commands::get_video_duration, arg("videoPath"), state("executor"));
}
Start get_gif_frames_metadata() {
  return command(&ffmpegremote::commands::get_gif_frames_metadata, arg("gifPath"), state("executor"));
}

}  // namespace rows

}  // namespace quenlo::features::ffmpegremote
