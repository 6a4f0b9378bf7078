// The whole system offline: fake Replicate, Freepik and Gemini services on 127.0.0.1, a sidecar
// pointed at them with throwaway demo keys, one job per provider mode side by side, then one job
// cancelled half-way. The demo folder (results, keys, log) is removed at the end unless --keep.
#pragma once

#include "client/options.hpp"

namespace orvane::client {

// Returns the exit status: 0 when every job ended as expected.
int RunDemo(const ClientOptions& opts);

// demo --serve: only the fake services, with a folder holding preferences with their keys and a
// picture; prints the exports that point a sidecar at them and serves until Ctrl-C or SIGTERM.
// Returns kExitCancelled or kExitTerminated, for the caller to end by that signal.
int ServeDemo(const ClientOptions& opts);

}  // namespace orvane::client
