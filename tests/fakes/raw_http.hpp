// Sends raw bytes to 127.0.0.1:port and returns what comes back until the peer closes or a short
// quiet period passes: for requests no well-behaved client library would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar::testing {

// A connected socket to 127.0.0.1:port, or -1.
inline int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads an HTTP reply's status line and headers byte by byte, so that nothing after them is taken.
inline bool RawReadHead(int fd, std::string* head) {
  while (!head->ends_with("\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
    *head += c;
  }
  return true;
}

inline std::string RawExchange(int port, std::string_view request,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
  const int fd = RawConnect(port);
  if (fd < 0) return {};
  std::string out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Opens a WebSocket on /ws by hand, for peers that misbehave afterwards (read nothing, never answer
// a close frame). Returns the socket, or -1; with `readReply` the 101 reply is read first.
inline constexpr std::string_view kRawWsUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

inline int RawWsOpen(int port, bool readReply = true) {
  const int fd = RawConnect(port);
  if (fd < 0) return -1;
  std::string reply;
  if (::send(fd, kRawWsUpgrade.data(), kRawWsUpgrade.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kRawWsUpgrade.size()) ||
      (readReply && (!RawReadHead(fd, &reply) || !reply.starts_with("HTTP/1.1 101")))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One client frame (masked with a zero key, so the payload goes as it is): a text frame by default.
inline std::string RawWsFrame(std::string_view payload, unsigned char opcode = 0x1) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  f.append(4, '\0');
  f += payload;
  return f;
}

// One frame as a server sends it (unmasked), taken apart.
struct RawFrame {
  unsigned char first = 0;  // FIN, reserved bits and opcode
  std::string payload;
};

// Splits the bytes a server sent into frames; a frame cut off at the end is left out.
inline std::vector<RawFrame> RawWsFrames(std::string_view bytes) {
  std::vector<RawFrame> frames;
  while (bytes.size() >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t header = 2;
    std::uint64_t size = byte(1) & 0x7f;
    if (size == 126 || size == 127) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (bytes.size() < 2 + extra) break;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | byte(2 + i);
      header += extra;
    }
    if (bytes.size() - header < size) break;
    frames.push_back({byte(0), std::string(bytes.substr(header, size))});
    bytes.remove_prefix(header + size);
  }
  return frames;
}

// Sends all of `bytes`, however many calls it takes; false when the connection fails.
inline bool RawSendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and keeps what arrives until the peer ends the connection (true) or `timeout` passes.
inline bool RawReadUntilClosed(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

// The status code of an HTTP reply text, 0 if there is none.
inline int StatusOf(std::string_view reply) {
  if (reply.size() < 12 || reply.substr(0, 5) != "HTTP/") return 0;
  return std::stoi(std::string(reply.substr(9, 3)));
}

// A loopback port nothing listens on: bound once, then released (0 if none could be had, which
// refuses connections all the same).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace sidecar::testing
