// What a process holds, read from /proc: open descriptors, threads, resident memory, and the TCP
// connections of this process to a port. For tests and benchmarks of resource use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace sidecar::testing {

std::size_t OpenFds(pid_t pid);
std::size_t Threads(pid_t pid);

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKiB(std::string_view field, pid_t pid = ::getpid());
// Resident set in KiB (VmRSS), 0 when unreadable.
std::size_t RssKiB(pid_t pid);
// Lowers this process's peak resident size (VmHWM) to the current one, so that the peak of what
// runs next is its own (Linux 4.0 and later).
void ResetPeakRss();

// Established or closing TCP connections of this process whose remote (or, with `local`, own)
// port is `port`, on 127.0.0.1.
std::size_t OwnTcpConnections(unsigned short port, bool local = false);

}  // namespace sidecar::testing
