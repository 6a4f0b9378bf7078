// The client's command line (CLI11 underneath): global options, the sub-commands, and the exit
// statuses the whole program reports.
#pragma once

#include <expected>
#include <istream>
#include <string>
#include <vector>

#include "client/job_params.hpp"

namespace orvane::client {

// Exit statuses of orvane-client.
enum ExitStatus : int {
  kExitOk = 0,           // every job ended in "result" (or the check passed)
  kExitJobFailed = 1,    // some job ended in "error", or the sidecar went away first
  kExitUsage = 2,        // bad command line, unreadable params file, unknown provider, a job missing
                         // its model, picture or prompt, preferences without the key a job needs
  kExitNoSidecar = 3,    // no sidecar could be reached or started
  kExitAuthOrQuota = 4,  // some job ended in "error" with the code auth or quota: trying again will not
                         // help until the key or the account changes
  // Returned by a run that Ctrl-C or SIGTERM cancelled; main then ends by that signal, which a shell
  // reports as these numbers.
  kExitCancelled = 130,   // Ctrl-C cancelled the jobs
  kExitTerminated = 143,  // SIGTERM cancelled the jobs (128 + SIGTERM)
};

enum class Command { Generate, Run, Ping, Health, Demo };
enum class Output { Auto, Bars, Plain, Json };

struct ClientOptions {
  Command command = Command::Ping;
  int port = 0;             // 0: start a sidecar
  std::string sidecarPath;  // empty: the orvane-sidecar beside this program
  std::string prefsPath;    // passed to a started sidecar as -prefs-path
  Output output = Output::Auto;
  std::vector<JobRequest> jobs;  // generate (repeated) or run
  bool keepDemo = false;         // demo --keep: the demo folder stays
  bool serveDemo = false;        // demo --serve: only the fake services, until Ctrl-C
};

// Where the output goes: bars on a terminal (unless --plain or TERM=dumb), plain lines elsewhere,
// JSON lines with --json.
struct Screen {
  bool terminal = false;
  bool json = false;
  int width = 80;
  int height = 0;            // rows; 0: unknown
  bool colorErrors = false;  // standard error is a terminal, not dumb, and NO_COLOR is not set
};
Screen DetectScreen(Output output);
// The column count of the terminal on standard output, or 0 when it is not one.
int TerminalColumns();
// The row count of the terminal on standard output, or 0 when it is not one.
int TerminalRows();

// Why the program ends without running: --help (status 0, text for stdout) or a bad command line
// (status 2, one line for stderr).
struct CliExit {
  int status = kExitUsage;
  std::string text;
};

std::expected<ClientOptions, CliExit> ParseCommandLine(int argc, const char* const* argv, std::istream& stdinStream);

}  // namespace orvane::client
