/*
 * Makes the endpoint and secret afresh from random identifiers on each call; the endpoint alone
 * gets a path prefix.
 */
#include "features/fsproxy/runtime_state.hpp"

#include "utils/random.hpp"

namespace quenlo::features::fsproxy {

RuntimeState RuntimeState::generate() {
  return RuntimeState{
      .endpoint = "internal/" + utils::random::prefixed_random_id("fs_proxy_endpoint", 10),
      .secret = utils::random::prefixed_random_id("fs_proxy_secret", 64),
  };
}

}  // namespace quenlo::features::fsproxy
