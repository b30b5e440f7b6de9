/*
 * Makes thumbnails in the background with a bounded number of tasks. Provider::request queues a
 * request under its file id and starts a task unless one per slot is already counted. A task
 * running create_thumbnail takes a token, then a request, makes the picture and repeats until the
 * queue is empty. The finished path goes to the handler, and a notification follows if the handler
 * accepts it. Copies of a Provider share one queue, one token channel and one task count.
 */
#include "features/mediathumbs/provider.hpp"

#include <thread>
#include <unordered_map>
#include <utility>

#include "corvane/path.hpp"
#include "corvane/resources/resources.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/state.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/status.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/ffmpeg/image.hpp"
#include "service/ffmpeg/video.hpp"
#include "service/macos_sips/macos_sips.hpp"
#include "shell/app.hpp"
#include "utils/locked.hpp"

namespace quenlo::features::mediathumbs {

namespace {
using Clock = std::chrono::steady_clock;
struct Token {};
// The requests not yet served, and the tasks serving them: at most one per
// slot, each serving one request after another until none is left, rather
// than a task for each request of a long list.
struct Pending {
  std::unordered_map<std::string, ThumbnailRequest> requests;
  std::size_t tasks = 0;
};
}  // namespace

struct Provider::Shared {
  Shared(const std::shared_ptr<mf::Handler>& h, service::ffmpeg::Ffmpeg f, service::macos_sips::Sips s, Options o,
         std::pair<runtime::Sender<Token>, runtime::Receiver<Token>> channel, std::size_t slot_count)
      : slots(slot_count),
        handler(h),
        app(&h->app()),
        ffmpeg(std::move(f)),
        sips(std::move(s)),
        options(std::move(o)),
        free_slots(std::move(channel.first)),
        taken_slots(std::move(channel.second)) {}

  std::size_t slots;
  // Weak because install gives the handler a function that holds a Provider; an owning pointer
  // here would close a cycle and keep both alive.
  std::weak_ptr<mf::Handler> handler;
  // Not owned: the app must outlive every copy of the provider and every running task.
  shell::App* app;
  service::ffmpeg::Ffmpeg ffmpeg;
  service::macos_sips::Sips sips;
  Options options;
  utils::Locked<Pending> pending;
  // A token per slot: a task takes one to run and puts it back when done.
  runtime::Sender<Token> free_slots;
  runtime::Receiver<Token> taken_slots;
};

namespace {

// Zero means one slot per processor. The result is at least 1, since hardware_concurrency may
// return 0, and with 0 slots request would find 0 >= 0 and never start a task.
std::size_t slot_count(std::size_t wanted) {
  if (wanted > 0) return wanted;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

// Gives the slot back however the task ends.
class Slot {
 public:
  explicit Slot(const runtime::Sender<Token>& slots) : slots_(slots) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Cannot find the channel full: its capacity is the number of slots, and this token was taken
  // out before the Slot was made.
  ~Slot() { (void)slots_.try_send(Token{}); }

 private:
  const runtime::Sender<Token>& slots_;
};

// What is left of the task's time; never nothing, so a tool started late is
// still bounded.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // Negative once the deadline has passed: 200 ms late gives -200, which the next line raises to
  // 1.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// Only builds the name; the directory itself is created by Provider::init. The file id makes the
// name, so a repeated request for a file writes to the same path.
Result<std::string> preview_path(std::string_view id, std::string_view extension) {
  const std::string directory = TRY(corvane::path::resolve_string(kCacheDirectory, corvane::path::BaseDirectory::AppCache));
  return directory + "/" + std::string(id) + "." + std::string(extension);
}

Result<std::string> audio_placeholder(const Options& options) {
  if (options.resource_directory.empty()) return corvane::resources::resolve_resource_path(kAudioPlaceholder);
  return corvane::resources::resolve_resource_path(kAudioPlaceholder, options.resource_directory);
}

// The path to store for the request's picture.
runtime::Task<Result<std::string>> make_picture(std::shared_ptr<Provider::Shared> shared, ThumbnailRequest request,
                                                Clock::time_point deadline) {
  namespace ffmpeg = service::ffmpeg;
  switch (request.media_type) {
    case mf::MediaType::Video: {
      // Audio files arrive with the Video type. They get the bundled placeholder's path, and no
      // picture is made.
      if (mf::is_audio_only(request.media_type, request.input_path))
        co_return with_context(audio_placeholder(shared->options), "audio-thumbnail-path");
      CO_TRY(std::string output, preview_path(request.file_id, "jpg"));
      CO_TRY_VOID(co_await ffmpeg::video::create_video_preview(shared->ffmpeg, request.input_path, output,
                                                               remaining(deadline)));
      co_return output;
    }
    case mf::MediaType::Image:
    case mf::MediaType::Gif: {
      CO_TRY(std::string output, preview_path(request.file_id, "gif"));
      // Both tools write to the same output and share one deadline: with a limit of 10 s, if this
      // one fails after 7 s, ffmpeg has about 3 s left.
      auto by_tool = co_await service::macos_sips::create_image_preview(shared->sips, request.input_path, output,
                                                                         "gif", remaining(deadline));
      if (by_tool) co_return std::move(*by_tool);
      ignore_error(by_tool, "ffmpeg's outcome counts");
      CO_TRY_VOID(co_await ffmpeg::image::create_image_preview(shared->ffmpeg, request.input_path, output,
                                                               remaining(deadline)));
      co_return output;
    }
    case mf::MediaType::Pdf: {
      CO_TRY(std::string output, preview_path(request.file_id, "jpeg"));
      co_return co_await service::macos_sips::create_image_preview(shared->sips, request.input_path, output, "jpeg",
                                                                  remaining(deadline));
    }
  }
  co_return fail("media-type-unknown");
}

}  // namespace

Provider Provider::create(std::shared_ptr<mf::Handler> handler, service::ffmpeg::Ffmpeg ffmpeg,
                          service::macos_sips::Sips sips, Options options) {
  // Read before options is moved into Shared below.
  const std::size_t slots = slot_count(options.slots);
  Provider provider;
  provider.shared_ = std::make_shared<Shared>(handler, std::move(ffmpeg), std::move(sips),
                                              std::move(options), runtime::channel<Token>(slots), slots);
  // Fills the channel with one token per slot; without them the first task would wait in recv
  // forever.
  for (std::size_t i = 0; i < slots; ++i) (void)provider.shared_->free_slots.try_send(Token{});
  return provider;
}

runtime::Task<Result<void>> Provider::init() const {
  namespace path = corvane::path;
  CO_TRY_CTX(std::string dir, path::resolve_string(kCacheDirectory, path::BaseDirectory::AppCache),
             "mediathumbs-provider-init", "mf-init-thumbs");
  // Named, not a temporary inside co_await (see runtime/task.hpp).
  auto create = [d = std::move(dir)] { return path::blocking::create_dir_all(d); };
  // Creating directories blocks, so it runs on a blocking thread instead of holding up the async
  // runtime.
  auto created = co_await runtime::spawn_blocking(std::move(create));
  co_return with_context(std::move(created), "mf-init-thumbs");
}

void Provider::request(ThumbnailRequest request) const {
  if (!shared_) return;
  std::string id = request.file_id;
  const bool more = shared_->pending.with([&](Pending& pending) {
    // A second request for a file still waiting replaces the first, so the file is served once,
    // with the newest data.
    pending.requests.insert_or_assign(std::move(id), std::move(request));
    // The count rises under the same lock that adds the request. With 2 slots and three files
    // queued in a row, the first two calls start tasks and the third only queues, as long as both
    // tasks are still counted.
    if (pending.tasks >= shared_->slots) return false;
    ++pending.tasks;
    return true;
  });
  if (more) spawn_thumbnail_task(*this);
}

// Counts waiting requests only; one already taken by a task is no longer included.
std::size_t Provider::pending() const {
  if (!shared_) return 0;
  return shared_->pending.with([](const Pending& pending) { return pending.requests.size(); });
}

// Expects the caller to have raised the task count, as request does, because create_thumbnail
// lowers it once when it ends.
void spawn_thumbnail_task(const Provider& provider) {
  if (!provider.shared_) return;
  shell::App& app = *provider.shared_->app;
  (void)app.spawn(create_thumbnail(provider));
}

// Takes the provider by value so that the coroutine's own copy keeps Shared alive, and with it the
// channel that Slot refers to.
runtime::Task<void> create_thumbnail(Provider provider) {
  const std::shared_ptr<Provider::Shared> shared = provider.shared_;
  if (!shared) co_return;
  while (true) {
    std::optional<Token> token = co_await shared->taken_slots.recv();
    if (!token) {
      shared->pending.with([](Pending& pending) { --pending.tasks; });
      co_return;
    }
    // Lives for one round of the loop: the token goes back on continue and on return alike, before
    // the next recv.
    const Slot slot(shared->free_slots);
    // Set only after the token arrives, so time spent waiting for a slot does not count against
    // the limit.
    const Clock::time_point deadline = Clock::now() + shared->options.time_limit;

    // Leaving and taking are one step: a request added meanwhile is seen
    // here, or sees this task gone and starts another.
    std::optional<ThumbnailRequest> request = shared->pending.with([](Pending& pending) -> std::optional<ThumbnailRequest> {
      if (pending.requests.empty()) {
        --pending.tasks;
        return std::nullopt;
      }
      // The map has no order, so requests are not served in the order they came.
      auto first = pending.requests.begin();
      ThumbnailRequest taken = std::move(first->second);
      pending.requests.erase(first);
      return taken;
    });
    if (!request) co_return;
    // Copied first, since the request is moved into make_picture and the id is needed afterwards.
    const std::string id = request->file_id;
    Result<std::string> made = co_await make_picture(shared, std::move(*request), deadline);
    ignore_error(made, "a file without a thumbnail shows none");
    // A picture finished after the deadline is dropped like a failed one, and the task goes on to
    // the next request.
    if (!made || Clock::now() > deadline) continue;

    const std::shared_ptr<mf::Handler> handler = shared->handler.lock();
    // A file removed meanwhile keeps nothing.
    if (!handler || !handler->set_thumbnail_path(id, std::move(*made))) continue;
    ext::engine::notifier::notify(handler->engine()->notifications(), {id, ext::engine::JobEvent::Kind::Changed});
  }
}

}  // namespace quenlo::features::mediathumbs
