// Errors as values. Every failure that crosses a unit boundary is an Error inside a Result; nothing
// is thrown across one. The message follows the "context: cause" convention, and the kind lets a
// caller ask what happened (cancelled, timed out, network) without parsing text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace sidecar {

enum class ErrorKind {
  Other,
  Cancelled,  // the caller's context was cancelled
  Timeout,    // a deadline or a client's time limit passed
  Network,    // the exchange failed below HTTP: resolve, connect, TLS, reset, proxy
  NotFound,   // a file or folder is missing (ENOENT)
};

// What an application is told about a failed job in the "error" message's `code`: a closed set,
// chosen where the failure is known, never read back out of the message text. None means "not
// chosen yet"; whoever reports the error then picks one from the kind.
enum class ErrorCode {
  None,
  Auth,            // key missing or refused (401/403)
  Quota,           // credits or a quota exhausted
  RateLimited,     // 429 past the waiting budget
  ContentBlocked,  // refused by a safety filter
  InvalidRequest,  // bad or missing parameters, or a refused request of the protocol
  Service,         // the service failed (5xx, a failed prediction or task)
  Network,         // name lookup, connect, TLS, proxy
  Timeout,         // our own budget ran out
  Internal,
};

// The wire word of a code ("auth", "rate_limited"...); empty for None.
std::string_view ErrorCodeName(ErrorCode code);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  ErrorCode code = ErrorCode::None;
  std::string detail;  // why a refusal was made, in the service's own word (e.g. "IMAGE_SAFETY")
  // A failed exchange that provably sent nothing of its request (name lookup, refused connection,
  // TLS handshake, not a byte written): the service cannot have acted on it.
  bool notSent = false;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : kind(k), message(std::move(msg)) {}

  bool Is(ErrorKind k) const { return kind == k; }

  // The same error with its code (and detail) chosen.
  Error&& WithCode(ErrorCode c, std::string why = {}) && {
    code = c;
    if (!why.empty()) detail = std::move(why);
    return std::move(*this);
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(msg), kind));
}

inline std::unexpected<Error> Fail(std::string msg, ErrorCode code, std::string detail = {}) {
  return std::unexpected(Error(std::move(msg)).WithCode(code, std::move(detail)));
}

// The error of work that ended because it was cancelled: "cancelled", kind Cancelled. Whoever asks
// how a job ended looks at the kind, never at the text.
inline std::unexpected<Error> FailCancelled() { return std::unexpected(Error("cancelled", ErrorKind::Cancelled)); }

// "prefix: cause", keeping the cause's kind, code and detail, like wrapping with %w.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message.size());
  msg.append(prefix).append(": ").append(cause.message);
  Error e(std::move(msg), cause.kind);
  e.code = cause.code;
  e.detail = cause.detail;
  e.notSent = cause.notSent;
  return e;
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Wrap(prefix, cause));
}

// An error from a failed system call: "<strerror text>", kind NotFound for ENOENT.
Error ErrnoError(int err);
// "op path: strerror", the shape a file system error is reported in (e.g. "open /x: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace sidecar
