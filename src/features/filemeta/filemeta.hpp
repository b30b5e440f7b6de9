#pragma once
// The metadata steps applied to a finished output file, with the job's input
// file as the source: identifying image metadata stripped or the input's kept,
// the input's file times, and the input's file-manager tags. Each step is a
// blocking call; callers run it on the blocking pool.
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "features/usersettings/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::filemeta {

enum class ImageMetadataMode { Keep, Strip };

// The extended attribute that desktop file managers keep a file's tags in.
inline constexpr std::string_view kTagsAttribute = "user.xdg.tags";

// Rewrites the output's metadata in place, without re-encoding the image.
// Strip: removes the Exif photo group, GPS, IPTC, XMP, the maker notes, the
// DNG tags and the identifying main-image tags (Orientation and the rest
// stay). Keep: sets the input's Exif photo group, GPS and IPTC, each only when
// the input has it. Formats that cannot be written fail.
Result<void> apply_image_metadata(std::string_view input_path, std::string_view output_path, ImageMetadataMode mode);

// Gives the output the input's access and modification times. The birth time
// cannot be set here and is left alone.
Result<void> copy_time_metadata(std::string_view input_path, std::string_view output_path);

// Copies the file-manager tags attribute; an input without it (or one that
// cannot be read) is skipped. A failed write fails the step.
Result<void> copy_finder_metadata(std::string_view input_path, std::string_view output_path);

// The file-metadata handler of the application.
class Handler {
 public:
  Handler(shell::App& app, std::shared_ptr<const usersettings::storage::Storage> user_settings);
  static std::shared_ptr<Handler> managed(const shell::App& app);

  shell::App& app() const { return *app_; }
  const std::shared_ptr<const usersettings::storage::Storage>& user_settings() const { return user_settings_; }

 private:
  shell::App* app_;
  std::shared_ptr<const usersettings::storage::Storage> user_settings_;
};

}  // namespace quenlo::features::filemeta
