// Loopback sockets for tests that talk to a local server.
#ifndef QUAZEL_TEST_UNIT_LOOPBACK_H_
#define QUAZEL_TEST_UNIT_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quazel_test {

// A listening socket on 127.0.0.1 with a free port stored in `port`; -1 on
// failure.
inline int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port on which nothing listens (it was free a moment ago), so
// connecting to it is refused; 0 on failure.
inline int refusedLoopbackPort() {
  int port = 0;
  const int fd = listenOnLoopback(port);
  if (fd < 0) {
    return 0;
  }
  ::close(fd);
  return port;
}

}  // namespace quazel_test

#endif  // QUAZEL_TEST_UNIT_LOOPBACK_H_
