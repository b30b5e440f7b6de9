#pragma once
// Identification of the installation to the analytics service: one
// "$identify" event with the device, the operating system and the locales,
// sent once at start (with back-off retries) and again after each change of
// locale. No failure here is reported.
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/posthog/posthog.hpp"
#include "shell/fwd.hpp"
#include "utils/retry.hpp"

namespace quenlo::features::analytics::client {

class PosthogClient;

// The "$set" and "$set_once" objects of the event: the device record's
// members, the locales (a missing system locale is null) and the common
// properties merged over them.
Result<service::posthog::IdentifyProperties> identify_properties(const service::posthog::CommonProperties& common,
                                                                  const nlohmann::json& device,
                                                                  const std::string& selected_locale,
                                                                  const std::optional<std::string>& system_locale);

// Builds the event and sends it through the client's usual send.
runtime::Task<Result<void>> identify_user(std::shared_ptr<PosthogClient> client, const shell::App& app);

// The start-up identification: 16 attempts at most, 10 s before the second,
// doubling after that. `sleep` waits between attempts.
runtime::Task<void> identify_user_with_retry(std::shared_ptr<PosthogClient> client, const shell::App& app,
                                             utils::retry::Sleep sleep = utils::retry::sleep_on_timer);

}  // namespace quenlo::features::analytics::client

namespace quenlo::features::analytics {

// One identification on a task of its own, when an analytics client is
// registered; returns at once.
void identify_user_non_blocking(const shell::App& app);

}  // namespace quenlo::features::analytics
