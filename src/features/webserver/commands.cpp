/*
 * Gets a free port by listening on port 0, where the system picks one, and reading the number back
 * from the socket; the secret comes straight from the user settings' own generator.
 */
#include "features/webserver/commands.hpp"

#include "features/usersettings/storage.hpp"
#include "utils/loopback.hpp"

namespace quenlo::features::webserver::commands {

runtime::Task<Result<uint16_t>> generate_random_port() {
  CO_TRY_CTX(utils::loopback::Socket socket, utils::loopback::listen(0), "random-port-tcp-bind-error");
  CO_TRY_CTX(uint16_t port, utils::loopback::local_port(socket), "random-port-tcp-local-addr-error");
  co_return port;  // the socket closes here, before the answer goes out
}

runtime::Task<Result<std::string>> generate_random_secret() {
  co_return usersettings::generate_embedded_webserver_api_secret();
}

}  // namespace quenlo::features::webserver::commands
