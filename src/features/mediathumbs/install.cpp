/*
 * Connects thumbnail making to the media-files handler: it builds a Provider from the handler and
 * the ffmpeg service held by the app, then sets it as the handler's thumbnail requester.
 */
#include "features/mediathumbs/install.hpp"

#include <memory>

#include "features/mediathumbs/provider.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/macos_sips/macos_sips.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mediathumbs {

Result<void> install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  std::shared_ptr<mf::Handler> handler = mf::Handler::managed_state(app);
  auto ffmpeg = app.state().get<quenlo::service::ffmpeg::Ffmpeg>();
  const Provider provider = Provider::create(handler, *ffmpeg, quenlo::service::macos_sips::Sips(), Options{});
  // The lambda owns a copy of the provider, which keeps the shared queue alive after this function
  // returns.
  handler->set_thumbnail_requester([provider](const mf::MediaFile& file) {
    provider.request({.file_id = file.id, .input_path = file.input_path, .media_type = file.media_type});
  });
  return {};
}

}  // namespace quenlo::features::mediathumbs
