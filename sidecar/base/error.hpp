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

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : kind(k), message(std::move(msg)) {}

  bool Is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(msg), kind));
}

// "prefix: cause", keeping the cause's kind, like wrapping with %w.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message.size());
  msg.append(prefix).append(": ").append(cause.message);
  return Error(std::move(msg), cause.kind);
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Wrap(prefix, cause));
}

// An error from a failed system call: "<strerror text>", kind NotFound for ENOENT.
Error ErrnoError(int err);
// "op path: strerror", the shape a file system error is reported in (e.g. "open /x: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace sidecar
