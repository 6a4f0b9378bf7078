// The command line: one option, -prefs-path, parsed the way the desktop application passes it
// (one or two leading dashes, the value after "=" or as the next argument); -version for people.
#pragma once

#include <string>
#include <variant>

namespace sidecar {

struct Options {
  std::string prefsPath;  // empty: use the default path
};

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

}  // namespace sidecar
