#include "features/watchdirectories/media_files.hpp"

#include <utility>

#include "features/mf/handler.hpp"
#include "features/mf/own_outputs.hpp"

namespace quenlo::features::watchdirectories {

MediaFiles media_files_of(std::shared_ptr<mf::Handler> handler) {
  MediaFiles out;
  out.hand_over = [handler](std::vector<mf::InputFile> files) {
    mf::MediaFileSource source = mf::source::WatchDirectories{};
    return mf::Handler::handle_new_files(handler, std::move(files), std::move(source), mf::NewFilesMode::TriggerIfIdle);
  };
  out.own_outputs = [handler] {
    std::vector<std::string> paths = mf::predicted_output_files(*handler);
    std::vector<std::string> placed = mf::listed_output_files(*handler);
    paths.insert(paths.end(), placed.begin(), placed.end());
    return paths;
  };
  return out;
}

}  // namespace quenlo::features::watchdirectories
