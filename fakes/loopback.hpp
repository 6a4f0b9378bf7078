// Raw sockets on 127.0.0.1 for stand-in services: the listening socket and the send loop of the fake
// HTTP server, and of the benchmarks' stand-ins that run in a child process so that what they
// buffer does not count in the figures.
#pragma once

#include <string>
#include <string_view>

namespace sidecar::testing {

// A socket listening on 127.0.0.1 at a port the system chooses, closed on exec; -1 on failure.
// `port` gets the port.
int ListenOnLoopback(int backlog, unsigned short& port);

// Sends all of `data`, resuming after signals; false once the peer is gone (never raises SIGPIPE).
bool SendAll(int fd, std::string_view data);

// Reads one request, its head and the body its Content-Length announces, into `request`; false
// when the peer closes or fails first.
bool ReadRequest(int fd, std::string& request);

}  // namespace sidecar::testing
