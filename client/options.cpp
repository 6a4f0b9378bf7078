#include "client/options.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "sidecar/base/build_info.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"

namespace orvane::client {
namespace {

using sidecar::StrCat;

constexpr const char* kDescription =
    "Drives an orvane-sidecar: runs generate jobs with progress bars, checks it, or shows the whole\n"
    "system offline on local fake services (demo).\n"
    "Exit status: 0 every job ended in a result, 1 a job failed, 2 bad command line, 3 no sidecar,\n"
    "130 cancelled with Ctrl-C, 143 with SIGTERM (a second Ctrl-C quits at once).";

constexpr const char* kCommands = "generate, run, ping, health or demo";

// The flags of one generate job, shared by the generate command and the lines of a run file.
void addJobFlags(CLI::App& app, JobFlags& f) {
  app.add_option("provider", f.provider, "replicate, freepik or gemini")->required();
  app.add_option("--params", f.paramsFile, "JSON file holding the params object ('-': standard input)");
  app.add_option("--prompt", f.prompt, "prompt (Replicate: input.prompt)");
  app.add_option("--model", f.model, "Replicate modelId (owner/name); Freepik/Gemini model name");
  app.add_option("--image", f.image, "input picture; a copy is handed over, the file itself is kept");
  app.add_option("--ratio", f.ratio, "aspect ratio such as 16:9 (Replicate: input.aspect_ratio)");
  app.add_option("--scale", f.scale, "Magnific scale factor: 2x, 4x, 8x or 16x");
  app.add_option("--mode", f.mode, "freepik: magnific or mystic; gemini: image or text");
  app.add_option("--resolution", f.resolution, "Mystic and Gemini: 1k, 2k or 4k");
  app.add_option("--model-version", f.version, "Replicate model version (otherwise the model's own endpoint)");
  app.add_option("--input", f.input, "Replicate model input as a JSON object");
  app.add_option("--image-key", f.imageKey, "Replicate input member that receives --image")->capture_default_str();
  app.add_option("--set", f.sets, "extra param key=value (value read as JSON when it parses)");
  app.add_option("--repeat", f.repeat, "run the job this many times side by side")->check(CLI::Range(1, 64));
}

// One line for the user: CLI11's texts, flattened, with a pointer to --help.
CliExit usageError(std::string_view what) {
  std::string line(what);
  for (char& c : line)
    if (c == '\n') c = ' ';
  return CliExit{kExitUsage, StrCat("orvane-client: ", line, " (see --help)")};
}

// Splits one line of a run file into words as a shell would: blanks separate, '...' is literal,
// "..." keeps blanks and takes \" and \\, a backslash outside quotes takes the next character. A
// quote left open is an error: taking the rest of the line as one word would run a different job.
std::expected<std::vector<std::string>, std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else if (c == '\'' || c == '"') {
      for (++i; i < line.size() && line[i] != c; ++i) {
        if (c == '"' && line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word.push_back(line[i]);
      }
      if (i == line.size()) return std::unexpected(std::string("unterminated quote"));
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Reads a run file ("-": standard input): one generate command line per line, with or without the
// word "generate", blank lines and # comments skipped.
std::expected<std::vector<JobRequest>, CliExit> readRunFile(const std::string& path, std::istream& stdinStream) {
  const bool fromStdin = path == "-";
  const std::string where = fromStdin ? "standard input" : path;
  std::ifstream file;
  if (!fromStdin) {
    file.open(path);
    if (!file) return std::unexpected(usageError(StrCat("run: cannot open ", path)));
  }
  std::istream& in = fromStdin ? stdinStream : file;
  // With the jobs on standard input, "--params -" has nothing left to read.
  std::istringstream noStdin;
  std::vector<JobRequest> jobs;
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto words = splitWords(line);
    if (!words) return std::unexpected(usageError(StrCat(where, ":", lineNo, ": ", words.error())));
    if (words->front() == "generate") words->erase(words->begin());
    JobFlags flags;
    CLI::App lineApp("one job");
    addJobFlags(lineApp, flags);
    try {
      std::reverse(words->begin(), words->end());  // CLI11 takes the words last first
      lineApp.parse(std::move(*words));
    } catch (const CLI::ParseError& e) {
      return std::unexpected(usageError(StrCat(where, ":", lineNo, ": ", e.what())));
    }
    if (fromStdin && flags.paramsFile == "-")
      return std::unexpected(usageError(StrCat(where, ":", lineNo, ": --params - cannot read the standard input that holds the jobs")));
    auto job = BuildJob(flags, fromStdin ? noStdin : stdinStream);
    if (!job) return std::unexpected(usageError(StrCat(where, ":", lineNo, ": ", job.error().message)));
    for (int i = 0; i < flags.repeat; ++i) jobs.push_back(*job);
  }
  if (jobs.empty()) return std::unexpected(usageError(StrCat("run: ", where, " holds no job")));
  return jobs;
}

}  // namespace

Screen DetectScreen(Output output) {
  Screen s;
  s.json = output == Output::Json;
  // A dumb terminal cannot move the cursor: bars redrawn in place would pile up.
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  s.terminal = !s.json && output != Output::Plain && !dumb && ::isatty(STDOUT_FILENO) == 1;
  winsize ws{};
  if (s.terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) s.width = ws.ws_col;
  return s;
}

std::expected<ClientOptions, CliExit> ParseCommandLine(int argc, const char* const* argv, std::istream& stdinStream) {
  ClientOptions opts;
  CLI::App app(kDescription, "orvane-client");
  app.require_subcommand(1);
  app.fallthrough();  // global options may also follow the sub-command
  // generate's own --version (a Replicate model version) is matched first after "generate".
  app.set_version_flag("--version",
                       StrCat("orvane-client ", sidecar::kVersion, "\ncommit ", sidecar::kCommit, "\nbuild type ",
                              sidecar::kBuildType),
                       "print the version, the commit and the build type, then exit");
  auto* port = app.add_option("--port", opts.port, "port of a running sidecar")->check(CLI::Range(1, 65535));
  app.add_option("--sidecar", opts.sidecarPath, "sidecar program to start (default: the one beside this program)")
      ->excludes(port);
  app.add_option("--prefs-path,-p", opts.prefsPath, "preferences.json for a started sidecar (its -prefs-path)")
      ->excludes(port);
  bool jsonFlag = false, plainFlag = false;
  auto* json = app.add_flag("--json", jsonFlag, std::string("print the raw messages received, one JSON object per line"));
  app.add_flag("--plain", plainFlag, std::string("plain lines instead of bars, even on a terminal"))->excludes(json);

  JobFlags genFlags;
  CLI::App* gen = app.add_subcommand("generate", "run one job (or --repeat N of them) and show its progress");
  addJobFlags(*gen, genFlags);
  std::string runFile;
  CLI::App* run = app.add_subcommand("run", "run the jobs of a file side by side, one generate command line per line");
  run->add_option("file", runFile, "the file, '-' for standard input (lines such as: gemini --prompt \"a cat\" --image cat.png)")
      ->required();
  CLI::App* ping = app.add_subcommand("ping", "send a ping over the WebSocket and wait for the pong");
  CLI::App* health = app.add_subcommand("health", "ask GET /health and print the answer");
  CLI::App* demo = app.add_subcommand("demo", "run every provider mode on local fake services: no keys, no network");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream help;
    app.exit(e, help, help);
    return std::unexpected(CliExit{kExitOk, help.str()});
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help of a sub-command, --help-all, --version
      std::ostringstream help;
      app.exit(e, help, help);
      return std::unexpected(CliExit{kExitOk, help.str()});
    }
    if (app.get_subcommands().empty()) {
      const auto extra = app.remaining();
      return std::unexpected(usageError(extra.empty() ? std::string("a command is required: ") + kCommands
                                                      : StrCat("unknown command ", sidecar::GoQuote(extra.front()),
                                                               " (expected ", kCommands, ")")));
    }
    return std::unexpected(usageError(e.what()));
  }

  if (jsonFlag) opts.output = Output::Json;
  if (plainFlag) opts.output = Output::Plain;
  if (gen->parsed()) {
    opts.command = Command::Generate;
    auto job = BuildJob(genFlags, stdinStream);
    if (!job) return std::unexpected(usageError(job.error().message));
    for (int i = 0; i < genFlags.repeat; ++i) opts.jobs.push_back(*job);
  } else if (run->parsed()) {
    opts.command = Command::Run;
    auto jobs = readRunFile(runFile, stdinStream);
    if (!jobs) return std::unexpected(jobs.error());
    opts.jobs = std::move(*jobs);
  } else if (ping->parsed()) {
    opts.command = Command::Ping;
  } else if (health->parsed()) {
    opts.command = Command::Health;
  } else if (demo->parsed()) {
    opts.command = Command::Demo;
    if (opts.port != 0) return std::unexpected(usageError("demo starts its own sidecar: --port does not apply"));
    if (!opts.prefsPath.empty())
      return std::unexpected(usageError("demo makes its own preferences: --prefs-path does not apply"));
  }
  return opts;
}

}  // namespace orvane::client
