#include "sidecar/app/options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "sidecar/base/build_info.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {

namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsage = 2;
// A token is a few dozen characters; a file far larger than that is not a token file.
constexpr std::uintmax_t kMaxTokenFileSize = 4096;
// Shorter tokens can be guessed by a local process trying connection after connection.
constexpr std::size_t kMinTokenLength = 16;

OptionsExit fault(std::string_view message) { return OptionsExit{kExitUsage, StrCat(message, "\n", UsageText())}; }
OptionsExit tokenFault(std::string_view message) {
  return OptionsExit{kExitUsage, StrCat("orvane-sidecar: ", message, "\n")};
}

// The spellings a boolean flag's value may take after "=".
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Kept out of the parsing loop, whose other paths then hold no optional value for the linter's
// flow analysis to follow.
bool setLogLevel(Options& opts, std::string_view value) {
  opts.logLevel = log::ParseLevel(value);
  return opts.logLevel.has_value();
}

}  // namespace

std::string UsageText() {
  return "Usage of orvane-sidecar:\n"
         "  -log-level string\n"
         "    \tlowest level of log record written: debug, info, warn or error (default error,\n"
         "    \tor ORVANE_SIDECAR_LOG_LEVEL)\n"
         "  -no-pid-file\n"
         "    \tneither stop an instance named by the PID file nor write one\n"
         "  -prefs-path string\n"
         "    \toverride path to preferences.json\n"
         "  -token-file string\n"
         "    \tfile holding the token the WebSocket upgrade requires\n"
         "  -version\n"
         "    \tprint the version, the commit and the build type, then exit\n";
}

std::string VersionText() {
  return StrCat("orvane-sidecar ", kVersion, "\ncommit ", kCommit, "\nbuild type ", kBuildType, "\n");
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    // The options end at the first argument that is not one; a lone "-" is an argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is itself dropped
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fault(StrCat("bad flag syntax: ", arg));

    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }

    if (name == "no-pid-file") {
      // A boolean flag never takes the next argument as its value.
      const std::optional<bool> on = hasValue ? parseBool(value) : true;
      if (!on) return fault(StrCat("invalid boolean value ", GoQuote(value), " for -", name, ": parse error"));
      opts.noPIDFile = *on;
      continue;
    }
    if (name != "prefs-path" && name != "token-file" && name != "log-level") {
      if (name == "h" || name == "help") return OptionsExit{kExitHelp, UsageText()};
      if (name == "version") return OptionsExit{kExitHelp, VersionText(), /*toStdout=*/true};
      return fault(StrCat("flag provided but not defined: -", name));
    }
    if (!hasValue && i + 1 < argc) {
      value = argv[++i] != nullptr ? argv[i] : "";
      hasValue = true;
    }
    if (!hasValue) return fault(StrCat("flag needs an argument: -", name));
    if (name == "log-level") {
      if (!setLogLevel(opts, value))
        return fault(StrCat("invalid value ", GoQuote(value), " for flag -log-level: debug, info, warn or error"));
      continue;
    }
    (name == "prefs-path" ? opts.prefsPath : opts.tokenFile) = std::string(value);
  }
  return opts;
}

log::Level ChooseLogLevel(const Options& opts, const char* envLevel, std::string& ignored) {
  if (opts.logLevel) return *opts.logLevel;
  if (envLevel == nullptr || *envLevel == '\0') return log::Level::Error;
  if (std::optional<log::Level> level = log::ParseLevel(envLevel)) return *level;
  ignored = envLevel;
  return log::Level::Error;
}

std::expected<std::optional<std::string>, OptionsExit> LoadToken(const Options& opts, const char* envToken) {
  std::string token;
  std::string from;
  if (!opts.tokenFile.empty()) {
    from = StrCat("-token-file ", opts.tokenFile);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(opts.tokenFile, ec);
    if (!ec && size > kMaxTokenFileSize) return std::unexpected(tokenFault(StrCat(from, ": larger than a token")));
    // A secret that others may read is no secret: refused, as ssh refuses such a key.
    struct stat st {};
    if (::stat(opts.tokenFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      char mode[8];
      (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::unexpected(tokenFault(StrCat(
          from, ": permissions ", mode, " are too open: the token file must be for its owner alone (chmod 600)")));
    }
    auto content = ReadRegularFile(opts.tokenFile);
    if (!content) return std::unexpected(tokenFault(StrCat(from, ": ", content.error().message)));
    token = std::move(*content);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  } else if (envToken != nullptr) {
    from = kTokenEnv;
    token = envToken;
  } else {
    return std::nullopt;
  }
  if (token.empty()) return std::unexpected(tokenFault(StrCat(from, ": the token is empty")));
  // It travels in a header and as a WebSocket subprotocol entry, where only visible characters fit.
  if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f && c != ','; }))
    return std::unexpected(tokenFault(StrCat(from, ": the token must be printable ASCII without spaces or commas")));
  if (token.size() < kMinTokenLength)
    return std::unexpected(tokenFault(StrCat(from, ": the token is shorter than ", kMinTokenLength, " characters")));
  return token;
}

}  // namespace sidecar
