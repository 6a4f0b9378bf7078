// Structured logging: one process-wide logger writing JSON lines.
//
// Call sites name a level, a lower-case message and key/value attributes:
//     log::Info("pid file written", {{"path", path}, {"pid", pid}});
// Records below the minimum level are dropped before anything is formatted, so a call that is
// discarded costs a level comparison and the construction of a few string views.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sidecar/error.hpp"

namespace sidecar::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute. Values are views: they only need to live for the duration of the call.
struct Attr {
  using Value = std::variant<std::string_view, std::int64_t, bool, double>;

  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  // An error is written as the text of its message.
  Attr(std::string_view k, const sidecar::Error& e) : key(k), value(std::string_view(e.message)) {}
};

// True when a record at `level` would be written by the installed logger.
bool Enabled(Level level);

// Formats and writes one record if its level is enabled.
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Debug)) Write(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Info)) Write(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Warn)) Write(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Error)) Write(Level::Error, msg, attrs);
}

}  // namespace sidecar::log
