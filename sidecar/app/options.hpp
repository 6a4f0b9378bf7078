// The command line, parsed the way the desktop application passes it (one or two leading dashes,
// the value after "=" or as the next argument): -prefs-path, and two additions a launcher may use
// and today's application ignores: -no-pid-file, -token-file and -log-level; -version for people.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "sidecar/base/logger.hpp"

namespace sidecar {

struct Options {
  std::string prefsPath;  // empty: use the default path
  // Neither stop an earlier instance named by the PID file nor write one: for a sidecar started
  // beside the application's own (the command-line client's), which must not disturb it.
  bool noPIDFile = false;
  std::string tokenFile;  // file holding the connection token; empty: none given
  // -log-level: the lowest level of record written; unset: ORVANE_SIDECAR_LOG_LEVEL, else error.
  std::optional<log::Level> logLevel;
};

// The environment variable that lowers (or raises) the log level, for an application that cannot
// pass options; -log-level wins over it.
inline constexpr const char* kLogLevelEnv = "ORVANE_SIDECAR_LOG_LEVEL";

// The level records are written at: -log-level, else `envLevel` (the value of
// ORVANE_SIDECAR_LOG_LEVEL, null when unset) when it names a level, else error. `ignored` is set
// to an unreadable environment value, for the log.
log::Level ChooseLogLevel(const Options& opts, const char* envLevel, std::string& ignored);

// The process should end at once: `text` goes to standard error (standard output for -version),
// then exit with `status` (0 after a request for help or the version, 2 for a bad command line).
struct OptionsExit {
  int status = 0;
  std::string text;
  bool toStdout = false;
};

using ParsedCommandLine = std::variant<Options, OptionsExit>;

// Reads the options up to the first argument that is not one (or "--"); the rest is ignored.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

// The usage text printed for -h and after a fault.
std::string UsageText();

// What -version prints: the program and its version, then the commit and the build type, a line each.
std::string VersionText();

// The environment variable that may carry the connection token.
inline constexpr const char* kTokenEnv = "ORVANE_SIDECAR_TOKEN";

// The connection token the WebSocket upgrade will require: the content of -token-file (one trailing
// newline trimmed) when given, else `envToken` (the value of ORVANE_SIDECAR_TOKEN, null when unset);
// nullopt when neither is given. A token that cannot be read, is empty or holds anything but
// printable ASCII without spaces ends the start-up with status 2: a door believed closed must not
// stay open.
std::expected<std::optional<std::string>, OptionsExit> LoadToken(const Options& opts, const char* envToken);

}  // namespace sidecar
