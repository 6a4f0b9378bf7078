// The whole system offline: fake Replicate, Freepik and Gemini services on 127.0.0.1, a sidecar
// pointed at them with throwaway demo keys, one job per provider mode side by side, then one job
// cancelled half-way. The demo folder (results, keys, log) is removed at the end unless --keep.
#pragma once

#include "client/options.hpp"

namespace orvane::client {

// Returns the exit status: 0 when every job ended as expected.
int RunDemo(const ClientOptions& opts);

}  // namespace orvane::client
