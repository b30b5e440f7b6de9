#pragma once
// The thumbnails of the media files: small preview images kept under the
// application cache directory, made in the background by external tools for
// every file added to the queue.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/fwd.hpp"
#include "service/macos_sips/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mediathumbs {

// Relative to the application cache directory.
inline constexpr std::string_view kCacheDirectory = "previews-media";
// What an audio-only file shows, in the program's resources.
inline constexpr std::string_view kAudioPlaceholder = "resources/images/thumbnail-audio.png";

struct ThumbnailRequest {
  std::string file_id;
  std::string input_path;
  mf::MediaType media_type = mf::MediaType::Video;
};

struct Options {
  // A task's bound, counted from when it gets its slot; a tool still running
  // then is killed with its process group.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  // Tasks that run their tools at once; 0: one per processor.
  std::size_t slots = 0;
  // Where the placeholder is looked up; empty: the program's resources.
  std::string resource_directory{};
};

// Copies share the pending requests, the slots and the tools' caches.
class Provider {
 public:
  // Enough for the start-up's directory step alone.
  Provider() = default;
  // Thumbnails for the handler's files; the provider does not keep the
  // handler alive.
  static Provider create(std::shared_ptr<mf::Handler> handler, service::ffmpeg::Ffmpeg ffmpeg,
                         service::macos_sips::Sips sips, Options options = {});

  // Resolves the thumbnails directory and creates it with its parents; a
  // failure is wrapped in "mf-init-thumbs".
  runtime::Task<Result<void>> init() const;

  // Puts the request in, replacing one for the same file, and starts one task.
  void request(ThumbnailRequest request) const;
  // How many requests wait for a task.
  std::size_t pending() const;

  // What the copies share; the tasks' own business.
  struct Shared;

 private:
  friend runtime::Task<void> create_thumbnail(Provider provider);
  friend void spawn_thumbnail_task(const Provider& provider);
  std::shared_ptr<Shared> shared_;
};

// Starts create_thumbnail as a task of the handler's application.
void spawn_thumbnail_task(const Provider& provider);
// Serves pending requests one after another until none is left, each in a
// slot of its own (whichever the map gives first): makes the picture, stores
// its path in the file's record and tells the queue's observer. Failures are
// dropped; the file keeps no thumbnail.
runtime::Task<void> create_thumbnail(Provider provider);

}  // namespace quenlo::features::mediathumbs
