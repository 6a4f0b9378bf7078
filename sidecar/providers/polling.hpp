// Utilities of poll loops: the elapsed-time text of progress messages and the cancellable pause.
#pragma once

#include <string>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

// Time since `start` rounded to the nearest second (halves up): "%ds" under a minute, else
// "%dm %ds" (minutes are not carried into hours).
std::string ElapsedStr(Clock::time_point start);

// The same text for a duration.
std::string FormatElapsed(Clock::duration d);

// Waits `d` unless `ctx` ends first; then returns the context's error ("context canceled" or
// "context deadline exceeded").
Status SleepWithCancel(const Context& ctx, Clock::duration d);

}  // namespace sidecar
