// Process lifecycle: the PID file that keeps one sidecar per preferences file.
#pragma once

#include <string>
#include <string_view>

#include "sidecar/error.hpp"

namespace sidecar {

// ---------------------------------------------------------------------------------------------
// PID file
// ---------------------------------------------------------------------------------------------

// <folder of prefsPath>/temp/sidecar.pid.
std::string resolvePIDPath(std::string_view prefsPath);

// Deals with an instance left by an earlier start: a PID file without a positive process id is
// removed; a live process it names is asked to stop with SIGTERM and, if it still runs after 2 s,
// killed. Never fails; nothing here stops the start-up.
void cleanupStalePIDFile(const std::string& path);

// Writes `pid` in decimal (0644), creating the folder (0755, with parents) first.
Status writePIDFile(const std::string& path, int pid);

// Removes the file if it names `pid` or holds no number; a file naming another process stays.
Status removePIDFile(const std::string& path, int pid);

}  // namespace sidecar
