/*
 * Maps a numeric secret_status value to a constant phrase with one switch, holding no state and
 * allocating nothing.
 */
#include "platform/secret_store.hpp"

namespace quenlo::platform {

// The views point at string literals, so they stay valid for the life of the process.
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
    case secret_status::other_store:
      return "the secret may be kept by the other password store";
    case secret_status::file_refused:
      return "the secret file is not yours alone";
    case secret_status::malformed:
      return "the secret file holds something else";
    case secret_status::io_failed:
      return "the secret file cannot be read or written";
    default:
      // A number outside the list gives an empty view, which a caller can test with empty().
      return {};
  }
}

}  // namespace quenlo::platform
