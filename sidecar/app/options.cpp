#include "sidecar/app/options.hpp"

#include <string_view>

#include "sidecar/base/build_info.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {

namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsage = 2;

OptionsExit fault(std::string_view message) { return OptionsExit{kExitUsage, StrCat(message, "\n", UsageText())}; }

}  // namespace

std::string UsageText() {
  return "Usage of orvane-sidecar:\n"
         "  -prefs-path string\n"
         "    \toverride path to preferences.json\n"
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

    if (name != "prefs-path") {
      if (name == "h" || name == "help") return OptionsExit{kExitHelp, UsageText()};
      if (name == "version") return OptionsExit{kExitHelp, VersionText(), /*toStdout=*/true};
      return fault(StrCat("flag provided but not defined: -", name));
    }
    if (!hasValue && i + 1 < argc) {
      value = argv[++i] != nullptr ? argv[i] : "";
      hasValue = true;
    }
    if (!hasValue) return fault(StrCat("flag needs an argument: -", name));
    opts.prefsPath = std::string(value);
  }
  return opts;
}

}  // namespace sidecar
