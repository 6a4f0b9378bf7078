/*
 * Formats elapsed times for progress messages and passes pauses on to the job's context, which can
 * cut them short.
 */
#include "sidecar/providers/polling.hpp"

#include <cstdint>

#include "sidecar/base/text.hpp"

namespace sidecar {

std::string FormatElapsed(Clock::duration d) {
  using namespace std::chrono;
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  // Half a second rounds up.
  const std::int64_t secs = duration_cast<seconds>(d + milliseconds(500)).count();
  // Tested after rounding, so 59.5 s becomes 60 and prints "1m 0s", never "60s".
  if (secs < 60) return StrCat(secs, "s");
  return StrCat(secs / 60, "m ", secs % 60, "s");
}

std::string ElapsedStr(Clock::time_point start) { return FormatElapsed(Clock::now() - start); }

Status SleepWithCancel(const Context& ctx, Clock::duration d) { return ctx.SleepFor(d); }

}  // namespace sidecar
