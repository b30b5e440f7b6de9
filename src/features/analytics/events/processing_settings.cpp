/*
 * Takes a snapshot of how media processing is configured, for use in analytics events. The
 * selected preset's file parameters are read first, so an error there ends the collection before
 * any user setting is asked for. User settings and job counts per media type follow, and last the
 * preset's optional parameters are given fallbacks and turned into their analytics forms. The
 * values come from separate awaited reads, not from one atomic view of the storage.
 */
#include "features/analytics/events/media_payloads.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/concurrent_jobs.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::analytics::events {

namespace {

// A depth of Limited{3} becomes Limited{3} of the analytics variant; every other alternative
// becomes Unlimited. An alternative added to the setting later would therefore be counted as
// Unlimited until it gets its own branch here.
DropDirectoriesDepthAnalytics depth_analytics(const usersettings::DropDirectoriesDepth& depth) {
  if (const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&depth))
    return drop_depth_analytics::Limited{limited->depth};
  return drop_depth_analytics::Unlimited{};
}

}  // namespace

// Each read is awaited before the next one starts.
runtime::Task<Result<MediaProcessingSettings>> MediaProcessingSettings::collect(
    const usersettings::storage::Storage& user_settings, const mediapresets::storage::Storage& presets,
    const remote_config_manifest::storage::Storage& manifest, std::string default_pattern) {
  namespace settings = usersettings::settings;
  CO_TRY(mf::CurrentFileParams file_params, co_await presets.get_selected_file_params());

  MediaProcessingSettings s;
  s.hardware_acceleration_enabled = co_await user_settings.get(settings::hardware_acceleration);
  s.retry_larger_outputs_enabled = co_await user_settings.get(settings::retry_larger_outputs_enabled);
  // Job counts are not plain setting reads: the helper also receives the manifest and is asked
  // once for each media type.
  s.concurrent_jobs.video = co_await usersettings::concurrent_jobs(user_settings, manifest, mf::MediaType::Video);
  s.concurrent_jobs.image = co_await usersettings::concurrent_jobs(user_settings, manifest, mf::MediaType::Image);
  s.concurrent_jobs.gif = co_await usersettings::concurrent_jobs(user_settings, manifest, mf::MediaType::Gif);
  s.concurrent_jobs.pdf = co_await usersettings::concurrent_jobs(user_settings, manifest, mf::MediaType::Pdf);
  s.output_files_to_clipboard_on_complete_enabled =
      co_await user_settings.get(settings::output_files_to_clipboard_on_complete_enabled);
  s.clipboard_auto_compression_enabled = co_await user_settings.get(settings::clipboard_auto_compression_enabled);
  s.clipboard_auto_compression_media_types = co_await user_settings.get(settings::clipboard_auto_compression_media_types);
  s.clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled =
      co_await user_settings.get(settings::clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled);
  s.deeplink_compression_show_popover_enabled = co_await user_settings.get(settings::deeplink_compression_show_popover_enabled);
  s.watch_directories_enabled = co_await user_settings.get(settings::enable_watch_directories);
  s.watch_directories_show_popover_enabled = co_await user_settings.get(settings::watch_directories_show_popover_enabled);
  s.drop_directories_enabled = co_await user_settings.get(settings::enable_drop_directories);
  const usersettings::DropDirectoriesDepth depth = co_await user_settings.get(settings::drop_directories_depth);
  s.drop_directories_depth = depth_analytics(depth);
  s.drop_directories_media_types = co_await user_settings.get(settings::drop_directories_media_types);

  // Parameters the preset leaves out are recorded as these fallbacks, so the event cannot tell an
  // unset value from one chosen explicitly: no metadata copy, Keep for the input file, and the
  // output next to the input.
  s.enable_copy_fs_metadata = file_params.enableCopyFsMetadata.value_or(false);
  s.input_file_behaviour_params = file_params.inputFileBehaviour.value_or(mf::InputFileBehaviourParams::Keep);
  s.output_file_directory = output_directory_analytics_of(
      file_params.outputDirectory.value_or(mf::OutputFileDirectoryParams{mf::file_params::SameAsInput{}}));
  // default_pattern is copied here, not moved, because from_pattern below needs it again. A preset
  // without a name thus reaches from_pattern as a pattern equal to the default.
  const mf::OutputFileNameParams name =
      file_params.outputFileName.value_or(mf::OutputFileNameParams{mf::file_params::BuildFromPattern{default_pattern}});
  s.output_file_name = OutputFileNameAnalytics::from_pattern(name, default_pattern);
  co_return s;
}

}  // namespace quenlo::features::analytics::events
