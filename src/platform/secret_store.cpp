#include "platform/secret_store.hpp"

namespace quenlo::platform {

std::string_view secret_status_text(std::int32_t status) noexcept {
  switch (status) {
    case secret_status::no_result:
      return "the secret service returned no secret";
    case secret_status::locked:
      return "the secret is in a locked collection";
    case secret_status::unavailable:
      return "no secret service is available";
    case secret_status::no_default_collection:
      return "the secret service has no default collection";
    case secret_status::failed:
      return "the secret service failed";
    default:
      return {};
  }
}

}  // namespace quenlo::platform
