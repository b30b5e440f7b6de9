#pragma once
// The one way a listening socket on the loopback interface is made: the
// local server binds with it and the free-port proposal asks it for port 0,
// so a proposed port is one the server could have bound.
#include <cstdint>

#include "error/error.hpp"
#include "utils/owned_fd.hpp"

namespace quenlo::utils::loopback {

// An owned socket descriptor; closed when dropped.
using Socket = OwnedFd;

// An IPv4 TCP socket listening on 127.0.0.1:port (0: the system picks one),
// non-blocking and close-on-exec from its creation, SO_REUSEADDR set,
// backlog 128. Writes to a closed peer raise no SIGPIPE: the process ignores
// that signal and the runtime sends with MSG_NOSIGNAL. The error is the
// system's ("Address already in use (os error 98)").
Result<Socket> listen(uint16_t port);

// The port the socket is bound to.
Result<uint16_t> local_port(const Socket& socket);

}  // namespace quenlo::utils::loopback
