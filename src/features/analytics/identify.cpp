/*
 * Builds the event that ties the installation to its device and locales, and sends it through the
 * PostHog client. identify_user makes one attempt: it reads the device, gets the common
 * properties, picks the locale, lets identify_properties assemble the JSON and sends the result,
 * stopping at the first error. One wrapper repeats that attempt with back-off, the other spawns it
 * once and logs a failure. The tasks share ownership of the client but only point to the
 * application, which has to outlive them.
 */
#include "features/analytics/identify.hpp"

#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "features/analytics/client/client.hpp"
#include "features/analytics/client/posthog_client.hpp"
#include "features/analytics/posthog.hpp"
#include "features/deviceinfo/deviceinfo.hpp"
#include "features/l10n/langid.hpp"
#include "features/l10n/locale/locale.hpp"
#include "shell/app.hpp"
#include "utils/log.hpp"

namespace quenlo::features::analytics::client {

using nlohmann::json;
namespace ph = service::posthog;

// Expects `device` to be a JSON object whose members, where present, are strings, as identify_user
// builds it. A member that is absent becomes an empty string instead of an error.
Result<ph::IdentifyProperties> identify_properties(const ph::CommonProperties& common, const json& device,
                                                    const std::string& selected_locale,
                                                    const std::optional<std::string>& system_locale) {
  json set = {
      {"$timestamp", common.timestamp},
      {"$os", device.value("os_name", "")},
      {"$os_version", device.value("os_version", "")},
      {"device_type", "Desktop"},
      {"device_model", device.value("model", "")},
      {"device_brand", device.value("brand", "")},
      {"device_manufacturer", device.value("manufacturer", "")},
      {"device_arch", device.value("os_arch", "")},
      {"webview_version", device.value("webview_version", "")},
      {"system_locale", system_locale ? json(*system_locale) : json(nullptr)},
      {"selected_locale", selected_locale},
  };
  // PostHog keeps the first value it receives for a "$set_once" property, so later
  // identifications, such as those after a change of locale, do not move the initial date or
  // system.
  json set_once = {{"initial_date", common.timestamp}, {"initial_os", device.value("os_name", "")}};
  json patch;
  try {
    patch = ph::to_json_object(common);
  } catch (const std::exception& e) {
    // The exception is turned into an error Result here, so callers handle it on the same path as
    // the other failures.
    return fail(Error::msg(e.what()).context("posthog-identify-event-serialize-common-properties"));
  }
  // Merge-patch rules apply: a common property replaces a device member of the same key, a new key
  // is added, and a null in the patch removes the key. A null system_locale survives unless the
  // patch names that key, because nulls already in the target are kept.
  set.merge_patch(patch);
  return ph::IdentifyProperties{std::move(set), std::move(set_once)};
}

// The client is taken by value so that the coroutine's frame keeps it, and the inputs read from
// it, alive across every await. `app` is only a reference and gets no such protection.
runtime::Task<Result<void>> identify_user(std::shared_ptr<PosthogClient> client, const shell::App& app) {
  const ClientInputs& in = client->inputs();
  deviceinfo::Sources sources;
  sources.webview_version = [&app] { return app.webview_version(); };
  CO_TRY_CTX(deviceinfo::Info device, co_await deviceinfo::read_device_info(in.storage, true, std::move(sources)),
             "identify-user-get-device-info");
  const auto now = in.wall_clock ? in.wall_clock() : std::chrono::system_clock::now();
  CO_TRY_CTX(ph::CommonProperties common,
             co_await posthog::common_properties(in.storage, client->config().library_name, client->config().version,
                                                 in.window, now),
             "identify-user-create-event");
  // An attempt made while the setup is still registering the localiser
  // names the default locale, the one any start begins with.
  std::string selected;
  // With neither a localiser nor a registered QuenloConfig, `selected` stays empty and is sent as
  // an empty string; the default locale is asked for only when the config is there.
  if (auto localiser = l10n::Localiser::try_managed(app)) {
    selected = co_await l10n::get_locale(localiser);
  } else if (app.state().try_get<const corvane::config::models::QuenloConfig>()) {
    selected = l10n::default_locale(app);
  }
  // These keys have to match the ones identify_properties looks up. A misspelt key would raise no
  // error, and the property would just be sent empty.
  const json device_json = {{"os_name", device.os_name},       {"os_version", device.os_version},
                            {"model", device.model},           {"brand", device.brand},
                            {"manufacturer", device.manufacturer}, {"os_arch", device.os_arch},
                            {"webview_version", device.webview_version}};
  CO_TRY_CTX(ph::IdentifyProperties properties,
             identify_properties(common, device_json, selected, l10n::system_locale()), "identify-user-create-event");
  // `common` may be moved only now, since identify_properties above still reads it by reference.
  ph::Identify identify{std::move(common), std::move(properties)};
  std::unique_ptr<ph::PosthogEvent> event = std::make_unique<ph::SpecialEvent>(std::move(identify));
  co_return co_await client->send_event(std::move(event));
}

namespace {

// A named coroutine copies its parameters into its own frame, so each attempt holds its own share
// of the client while suspended, independent of the lambda that started it.
runtime::Task<Result<void>> attempt(std::shared_ptr<PosthogClient> client, const shell::App* app) {
  co_return co_await identify_user(std::move(client), *app);
}

}  // namespace

runtime::Task<void> identify_user_with_retry(std::shared_ptr<PosthogClient> client, const shell::App& app,
                                             utils::retry::Sleep sleep) {
  const shell::App* owner = &app;
  auto operation = [client, owner] { return attempt(client, owner); };
  // The 15 counts the retries after the first attempt. The waits start at 10 s, 20 s and 40 s, so
  // the fourth attempt comes after 70 s of waiting, plus the time the attempts took.
  auto result = co_await utils::retry::retry_with_backoff(std::move(operation), std::chrono::seconds(10), 15,
                                                          std::move(sleep));
  (void)result;  // the last failure is dropped without a report
}

}  // namespace quenlo::features::analytics::client

namespace quenlo::features::analytics {

namespace {
runtime::Task<void> identify_once(std::shared_ptr<client::PosthogClient> posthog, const shell::App* app) {
  if (auto r = co_await client::identify_user(std::move(posthog), *app); !r)
    utils::log::dropped("analytics-identify-user-non-blocking", r.error());
}
}  // namespace

// The cast of a null pointer gives null, so a missing client and a client of another type both
// leave through the same return, with nothing spawned.
void identify_user_non_blocking(const shell::App& app) {
  auto registered = app.state().try_get<client::Client>();
  auto posthog = std::dynamic_pointer_cast<client::PosthogClient>(registered);
  if (!posthog) return;
  app.spawn(identify_once(std::move(posthog), &app));
}

}  // namespace quenlo::features::analytics
