#pragma once

#include <cstring>
#include <string>

namespace orvane::client {

// The system's text for an error number, as strerror words it, but safe on any thread.
inline std::string ErrnoText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text, in buf or static
}

}  // namespace orvane::client
