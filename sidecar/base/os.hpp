// Linux process and file services: the only place that signals or probes processes. Everything
// here returns values and logs nothing.
#pragma once

#include <sys/types.h>

#include <string>

#include "sidecar/base/error.hpp"

namespace sidecar {

// This process's id.
int OwnPID();

// True when signal 0 can be sent to `pid`: the process exists and this user may signal it.
bool isProcessAlive(int pid);
// Whether the process named in a PID file still runs; only called with positive ids.
bool isProcessRunning(int pid);
// The file name (without folders) of the program that process `pid` runs, from /proc/<pid>/exe;
// a program file replaced or removed since it started still gives its name. Empty when it cannot
// be read (the process is gone, a zombie, or another user's).
std::string ExecutableName(int pid);
// The id of this process's parent.
int ParentPID();

// Sends `signal` to `pid`; a failure is ignored.
void killProcess(int pid, int signal);

// Creates `dir` and any missing parents with `perm`. An existing folder is no error; a file in the
// way is ("mkdir <path>: not a directory").
Status MkdirAll(const std::string& dir, mode_t perm);

// The whole file, or the error of opening or reading it ("open <path>: ...", "read <path>: ...").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace sidecar
