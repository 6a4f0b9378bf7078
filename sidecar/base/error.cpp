/*
 * Gives error codes their wire words and turns errno values into Error values. PathError builds on
 * ErrnoError and replaces only the message, so the NotFound kind of ENOENT survives the added
 * context.
 */
#include "sidecar/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace sidecar {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::None: return {};
    case ErrorCode::Auth: return "auth";
    case ErrorCode::Quota: return "quota";
    case ErrorCode::RateLimited: return "rate_limited";
    case ErrorCode::ContentBlocked: return "content_blocked";
    case ErrorCode::InvalidRequest: return "invalid_request";
    case ErrorCode::Service: return "service";
    case ErrorCode::Network: return "network";
    case ErrorCode::Timeout: return "timeout";
    case ErrorCode::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators; having no default label lets the compiler
  // warn about an unhandled one.
  return {};
}

Error ErrnoError(int err) {
  // strerror's texts start with a capital letter; the house style for error texts is lower case.
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text, thread-safe
  // A second capital marks an acronym and leaves the text alone: "Permission denied" becomes
  // "permission denied", while a text opening with "RFS" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  Error e = ErrnoError(err);
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(e.message);
  e.message = std::move(msg);
  return e;
}

}  // namespace sidecar
