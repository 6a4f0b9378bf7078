/*
 * Blocking IPv4 sockets for a small HTTP peer: one function opens the listener, the other two move
 * bytes over a connected descriptor. They share no state, and the connection stays the caller's to
 * close, even after a failure.
 */
#include "fakes/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace sidecar::testing {

int ListenOnLoopback(int backlog, unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, so getsockname has to run after bind to learn which
  // one it gave.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadRequest(int fd, std::string& request) {
  constexpr std::size_t kChunk = 256 * 1024;  // requests of the benchmarks carry images of MiBs
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  // npos means the blank line ending the head has not arrived, so reading goes on whatever the
  // size.
  std::size_t need = std::string::npos;
  while (need == std::string::npos || request.size() < need) {
    const ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.append(buf.get(), static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      const char* field = ::strcasestr(request.c_str(), "content-length:");
      // A match past the head belongs to the body and must not set the length.
      if (field != nullptr && field < request.c_str() + end) length = std::strtoul(field + 15, nullptr, 10);
      // With the blank line at offset 100 and a length of 50, 154 bytes are needed.
      need = end + 4 + length;
    }
  }
  return true;
}

}  // namespace sidecar::testing
