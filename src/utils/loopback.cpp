/*
 * Builds the listening socket one system call at a time and turns the first failure into an error
 * carrying the errno text. The Socket owns the descriptor from the start, so an early return
 * closes it.
 */
#include "utils/loopback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quenlo::utils::loopback {
namespace {

Error os_error(int err) { return Error::msg(fmt::format("{} (os error {})", std::strerror(err), err)); }

}  // namespace

Result<Socket> listen(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // errno is read before the return destroys `s`, so closing the descriptor cannot change the
  // reported error.
  if (s.get() < 0) return fail(os_error(errno));
  const int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  if (::listen(s.get(), 128) != 0) return fail(os_error(errno));
  return s;
}

// After listen(0) this tells which port the system picked, converted back from network byte order.
Result<uint16_t> local_port(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error(errno));
  if (addr.sin_family != AF_INET) return fail("not an IPv4 socket");
  return ntohs(addr.sin_port);
}

}  // namespace quenlo::utils::loopback
