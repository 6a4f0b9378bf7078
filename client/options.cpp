#include "client/options.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "client/completion.hpp"
#include "client/errno_text.hpp"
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
    "4 a job failed with the code auth or quota (key missing or refused, credits or quota used up),\n"
    "Ctrl-C or SIGTERM cancels the jobs and then ends the client by that signal (a shell shows 130 or\n"
    "143); a second Ctrl-C quits at once.";

constexpr const char* kCommands = "generate, run, ping, health, demo, help or completion";
constexpr const char* kGlobalsTitle = "Global options (before or after the command)";
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// A whole number from `lo` to `hi`, named `what` when it is not one: "--port: abc is not a port
// number (1 to 65535)". CLI11's own range check said "not in range" of a word that is no number, and
// showed itself in the help.
CLI::Validator numberFrom(int lo, int hi, const std::string& what) {
  return {[=](const std::string& value) -> std::string {
            int n = 0;
            const char* end = value.data() + value.size();
            const auto [at, ec] = std::from_chars(value.data(), end, n);
            if (ec == std::errc{} && at == end && n >= lo && n <= hi) return {};
            return StrCat(value, " is not ", what);
          },
          ""};
}

// The flags of one generate job, shared by the generate command and the lines of a run file.
void addJobFlags(CLI::App& app, JobFlags& flags) {
  app.add_option("provider", flags.provider, "replicate, freepik or gemini")->required();
  app.add_option("--params", flags.paramsFile, "JSON file holding the params object ('-': standard input)");
  app.add_option("--prompt", flags.prompt, "prompt (Replicate: input.prompt)");
  app.add_option("--model", flags.model, "Replicate modelId (owner/name); Freepik/Gemini model name");
  app.add_option("--image", flags.image, "input picture; a copy is handed over, the file itself is kept");
  app.add_option("--ratio", flags.ratio, "aspect ratio such as 16:9 (Replicate: input.aspect_ratio)");
  app.add_option("--scale", flags.scale, "Magnific scale factor: 2x, 4x, 8x or 16x");
  app.add_option("--mode", flags.mode, "freepik: magnific or mystic; gemini: image or text");
  app.add_option("--resolution", flags.resolution, "Mystic and Gemini: 1k, 2k or 4k");
  app.add_option("--model-version", flags.version, "Replicate model version (otherwise the model's own endpoint)");
  app.add_option("--input", flags.input, "Replicate model input as a JSON object");
  app.add_option("--image-key", flags.imageKey, "Replicate input member that receives --image (default: image)")
      ->type_name("KEY");
  app.add_option("--set", flags.sets, "extra param key=value (value read as JSON when it parses)");
  app.add_option("--repeat", flags.repeat, "run the job this many times side by side")
      ->type_name("N")
      ->check(numberFrom(1, 64, "a number from 1 to 64"));
}

// One line for the user: CLI11's texts, flattened, with a pointer to --help.
CliExit usageError(std::string_view what) {
  std::string line(what);
  for (char& c : line)
    if (c == '\n') c = ' ';
  return CliExit{kExitUsage, StrCat("orvane-client: ", line, " (see --help)")};
}

// Splits one line of a run file into words as a shell would: blanks separate, '...' is literal,
// "..." keeps blanks and takes \" and \\, a backslash outside quotes takes the next character, and a
// "#" that starts a word begins a comment to the end of the line. A quote left open is an error:
// taking the rest of the line as one word would run a different job.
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
    if (c == '#' && !inWord) break;  // a comment, as in a shell: "#" starting a word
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

std::string didYouMean(const CLI::App& app, const CLI::App* sub, const std::vector<std::string>& args);

// Why the run file `path` cannot be read, in the system's words; empty when it can. A folder opens
// for reading and then reads as empty, which would read as "holds no job".
std::string unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StrCat("cannot open ", path, ": ", ErrnoText(errno));
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return folder ? StrCat(path, ": is a directory") : std::string();
}

// Reads a run file ("-": standard input): one generate command line per line, with or without the
// word "generate", blank lines and # comments skipped.
std::expected<std::vector<JobRequest>, CliExit> readRunFile(const std::string& path, std::istream& stdinStream) {
  const bool fromStdin = path == "-";
  const std::string where = fromStdin ? "standard input" : path;
  std::ifstream file;
  if (!fromStdin) {
    if (std::string why = unreadable(path); !why.empty()) return std::unexpected(usageError(StrCat("run: ", why)));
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
    const std::vector<std::string> given = *words;
    try {
      std::reverse(words->begin(), words->end());  // CLI11 takes the words last first
      lineApp.parse(std::move(*words));
    } catch (const CLI::ParseError& e) {
      return std::unexpected(
          usageError(StrCat(where, ":", lineNo, ": ", e.what(), didYouMean(lineApp, nullptr, given))));
    }
    if (fromStdin && flags.paramsFile == "-")
      return std::unexpected(
          usageError(StrCat(where, ":", lineNo, ": --params - cannot read the standard input that holds the jobs")));
    auto job = BuildJob(flags, fromStdin ? noStdin : stdinStream);
    if (!job) return std::unexpected(usageError(StrCat(where, ":", lineNo, ": ", job.error().message)));
    for (int i = 0; i < flags.repeat; ++i) jobs.push_back(*job);
  }
  if (jobs.empty()) return std::unexpected(usageError(StrCat("run: ", where, " holds no job")));
  return jobs;
}

// What a completion script offers for a flag's value: a path, a few choices, or nothing.
CompletionFlag completionFlag(const CLI::Option& o) {
  CompletionFlag f;
  for (const auto& n : o.get_lnames()) f.names.push_back("--" + n);
  for (const auto& n : o.get_snames()) f.names.push_back("-" + n);
  f.help = o.get_description();
  f.takesValue = o.get_items_expected_max() > 0;
  const std::string& name = f.names.front();
  f.file = name == "--params" || name == "--image" || name == "--sidecar" || name == "--prefs-path";
  auto words = [](const auto& list) { return std::vector<std::string>(std::begin(list), std::end(list)); };
  if (name == "--scale") f.choices = words(kScales);
  if (name == "--resolution") f.choices = words(kResolutions);
  if (name == "--mode") f.choices = words(kModes);
  return f;
}

std::vector<CompletionFlag> completionFlags(const CLI::App& app) {
  std::vector<CompletionFlag> flags;
  for (const CLI::Option* o : app.get_options())
    if (o != app.get_help_ptr() && o->nonpositional()) flags.push_back(completionFlag(*o));
  return flags;
}

CommandLineShape commandLineShape(const CLI::App& app) {
  CommandLineShape shape{.program = "orvane-client", .globals = completionFlags(app)};
  for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
    CompletionCommand c{.name = sub->get_name(), .help = sub->get_description(), .flags = completionFlags(*sub)};
    if (c.name == "generate") c.argChoices.assign(std::begin(kProviders), std::end(kProviders));
    if (c.name == "completion") c.argChoices.assign(std::begin(kShells), std::end(kShells));
    if (c.name == "help")
      for (const CLI::App* other : app.get_subcommands(std::function<bool(const CLI::App*)>{}))
        c.argChoices.push_back(other->get_name());
    c.argIsFile = c.name == "run";
    shape.commands.push_back(std::move(c));
  }
  return shape;
}

// The number of single-character edits (insert, delete, replace, swap two neighbours) that turn
// `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known word closest to `word`, when it is close enough to be what was meant.
std::string closest(std::string_view word, const std::vector<std::string>& known) {
  const auto bare = [](std::string_view w) {
    while (w.starts_with('-')) w.remove_prefix(1);
    return w;
  };
  // "-v": a short flag that does not exist, for the one long flag it can only have meant.
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    std::string only;
    for (const std::string& candidate : known) {
      const std::string_view name = bare(candidate);
      if (!candidate.starts_with("--") || name.empty() || std::tolower(name[0]) != std::tolower(word[1])) continue;
      if (!only.empty()) return {};
      only = candidate;
    }
    return only;
  }
  std::string best;
  std::size_t bestDistance = 3;  // more edits than this is another word, not a slip
  for (const std::string& candidate : known) {
    const std::size_t distance = editDistance(bare(word), bare(candidate));
    if (distance < bestDistance && distance <= bare(candidate).size() / 2) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<std::string> flagNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CompletionFlag& f : completionFlags(app)) names.insert(names.end(), f.names.begin(), f.names.end());
  return names;
}

// " (did you mean --prompt?)" for the first flag of `args` that `app` and `sub` do not know, when
// one of theirs is close to it.
std::string didYouMean(const CLI::App& app, const CLI::App* sub, const std::vector<std::string>& args) {
  std::vector<std::string> known = flagNames(app);
  if (sub != nullptr) {
    auto own = flagNames(*sub);
    known.insert(known.end(), own.begin(), own.end());
  }
  for (std::string_view arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with('-') || arg == "-") continue;
    arg = arg.substr(0, arg.find('='));
    if (std::ranges::find(known, arg) != known.end()) continue;
    if (std::string guess = closest(arg, known); !guess.empty()) return StrCat("; did you mean ", guess, "?");
    return {};
  }
  return {};
}

}  // namespace

Screen DetectScreen(Output output) {
  Screen s;
  s.json = output == Output::Json;
  // A dumb terminal cannot move the cursor: bars redrawn in place would pile up.
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  s.terminal = !s.json && output != Output::Plain && !dumb && ::isatty(STDOUT_FILENO) == 1;
  if (const int columns = TerminalColumns(); s.terminal && columns > 0) s.width = columns;
  if (s.terminal) s.height = TerminalRows();
  // https://no-color.org: set and not empty turns colour off.
  const char* noColor = std::getenv("NO_COLOR");
  s.colorErrors = !dumb && (noColor == nullptr || *noColor == '\0') && ::isatty(STDERR_FILENO) == 1;
  return s;
}

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

int TerminalRows() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_row;
  return 0;
}

std::expected<ClientOptions, CliExit> ParseCommandLine(int argc, const char* const* argv, std::istream& stdinStream) {
  ClientOptions opts;
  CLI::App app(kDescription, "orvane-client");
  app.require_subcommand(1);
  app.fallthrough();  // global options may also follow the sub-command
  // generate's own --version (a Replicate model version) is matched first after "generate".
  app.set_version_flag(
      "--version",
      StrCat("orvane-client ", sidecar::kVersion, "\ncommit ", sidecar::kCommit, "\nbuild type ", sidecar::kBuildType),
      "print the version, the commit and the build type, then exit");
  auto* port = app.add_option("--port", opts.port, "port of a running sidecar")
                   ->type_name("N")
                   ->check(numberFrom(1, 65535, "a port number (1 to 65535)"));
  app.add_option("--sidecar", opts.sidecarPath, "sidecar program to start (default: the one beside this program)")
      ->excludes(port);
  app.add_option("--prefs-path,-p", opts.prefsPath, "preferences.json for a started sidecar (its -prefs-path)")
      ->excludes(port);
  bool jsonFlag = false, plainFlag = false;
  auto* json =
      app.add_flag("--json", jsonFlag, std::string("print the raw messages received, one JSON object per line"));
  app.add_flag("--plain", plainFlag, std::string("plain lines instead of bars, even on a terminal"))->excludes(json);

  JobFlags genFlags;
  CLI::App* gen = app.add_subcommand("generate", "run one job (or --repeat N of them) and show its progress");
  addJobFlags(*gen, genFlags);
  std::string runFile;
  CLI::App* run = app.add_subcommand("run", "run the jobs of a file side by side, one generate command line per line");
  run->add_option("file", runFile,
                  "the file, '-' for standard input (lines such as: gemini --prompt \"a cat\" --image cat.png)")
      ->required();
  CLI::App* ping = app.add_subcommand("ping", "send a ping over the WebSocket and wait for the pong");
  CLI::App* health = app.add_subcommand("health", "ask GET /health and print the answer");
  CLI::App* demo = app.add_subcommand("demo", "run every provider mode on local fake services: no keys, no network");
  demo->add_flag("--keep", opts.keepDemo, "keep the demo folder (its results, keys and log) instead of removing it");
  demo->add_flag("--serve", opts.serveDemo,
                 "start only the fake services, print the settings that point your own jobs at them, and serve "
                 "until Ctrl-C");
  std::string helpTopic;
  CLI::App* help = app.add_subcommand("help", "show the help of the program or of one command");
  help->add_option("command", helpTopic, "the command");
  std::string shell;
  CLI::App* completion = app.add_subcommand(
      "completion", "print a completion script: bash (source <(orvane-client completion bash)), zsh or fish");
  completion->add_option("shell", shell, "bash, zsh or fish")->required();

  // Each command's help lists the options every command takes.
  const CLI::App& top = app;
  const std::vector<const CLI::Option*> globals =
      top.get_options([&](const CLI::Option* o) { return o != top.get_help_ptr() && o->nonpositional(); });
  for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>{}))
    sub->footer(
        std::function<std::string()>([globals] { return CLI::Formatter().make_group(kGlobalsTitle, false, globals); }));

  // Unknown flags are named with the nearest known one.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream text;
    app.exit(e, text, text);
    return std::unexpected(CliExit{kExitOk, text.str()});
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help of a sub-command, --help-all, --version
      std::ostringstream text;
      app.exit(e, text, text);
      return std::unexpected(CliExit{kExitOk, text.str()});
    }
    const auto parsed = app.get_subcommands();
    if (parsed.empty()) {
      const auto extra = app.remaining();
      if (extra.empty()) return std::unexpected(usageError(std::string("a command is required: ") + kCommands));
      std::vector<std::string> names;
      for (const CLI::App* sub : top.get_subcommands(std::function<bool(const CLI::App*)>{}))
        names.push_back(sub->get_name());
      if (extra.front().starts_with('-'))
        return std::unexpected(usageError(StrCat("unknown option ", extra.front(), didYouMean(app, nullptr, args))));
      std::string guess = closest(extra.front(), names);
      // "version" for --version: a flag written as a command.
      if (guess.empty()) guess = closest(StrCat("--", extra.front()), flagNames(app));
      return std::unexpected(
          usageError(StrCat("unknown command ", sidecar::GoQuote(extra.front()), " (expected ", kCommands, ")",
                            guess.empty() ? "" : StrCat("; did you mean ", guess, "?"))));
    }
    return std::unexpected(usageError(StrCat(e.what(), didYouMean(app, parsed.front(), args))));
  }

  if (help->parsed()) {
    // app.help() would show the help of the command just parsed, "help" itself.
    if (helpTopic.empty())
      return std::unexpected(
          CliExit{kExitOk, app.get_formatter()->make_help(&app, "orvane-client", CLI::AppFormatMode::Normal)});
    for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>{}))
      if (sub->get_name() == helpTopic) return std::unexpected(CliExit{kExitOk, sub->help("orvane-client")});
    std::vector<std::string> names;
    for (const CLI::App* sub : top.get_subcommands(std::function<bool(const CLI::App*)>{}))
      names.push_back(sub->get_name());
    const std::string guess = closest(helpTopic, names);
    return std::unexpected(
        usageError(StrCat("help: unknown command ", sidecar::GoQuote(helpTopic), " (expected ", kCommands, ")",
                          guess.empty() ? "" : StrCat("; did you mean ", guess, "?"))));
  }
  if (completion->parsed()) {
    auto script = CompletionScript(shell, commandLineShape(app));
    if (!script)
      return std::unexpected(
          usageError(StrCat("completion: unknown shell ", sidecar::GoQuote(shell), " (expected bash, zsh or fish)")));
    return std::unexpected(CliExit{kExitOk, std::move(*script)});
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
    if (opts.serveDemo && !opts.sidecarPath.empty())
      return std::unexpected(usageError("demo --serve starts no sidecar: --sidecar does not apply"));
  }
  if (opts.keepDemo && opts.command != Command::Demo) return std::unexpected(usageError("--keep applies to demo"));
  return opts;
}

}  // namespace orvane::client
