// Runs the built sidecar binary for end-to-end tests: a preferences file in a temporary folder, the
// environment given, stdin as a pipe kept open (or closed on request), stdout read for the port line,
// stderr captured to a file.
//
//   SidecarProcess p({.prefsJson = R"({"replicateApiKey":"k"})",
//                     .env = {{"ORVANE_REPLICATE_BASE_URL", fake.BaseURL()}}});
//   ASSERT_TRUE(p.Start());
//   WsTestClient c; c.Connect(p.Port());
//   ...
//   p.Signal(SIGTERM); EXPECT_EQ(p.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace sidecar::testing {

// The built programs under test.
const char* SidecarBinary();
const char* ClientBinary();

struct SidecarOptions {
  std::optional<std::string> prefsJson = "{}";  // nullopt: no preferences file
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> extraArgs;  // after -prefs-path <file>
  bool passPrefsPath = true;
};

class SidecarProcess {
 public:
  explicit SidecarProcess(SidecarOptions opts = {});
  ~SidecarProcess();  // SIGKILL if still running

  // Starts the binary and waits (up to 10 s) for its port line.
  bool Start();
  int Port() const { return port; }
  pid_t Pid() const { return pid; }

  // Folder holding preferences.json (and temp/ with the log and PID files).
  const TempDir& Dir() const { return dir; }
  std::filesystem::path PrefsPath() const { return dir / "preferences.json"; }
  std::filesystem::path LogPath() const { return dir / "temp" / "sidecar.log"; }

  void Signal(int sig);
  void CloseStdin();
  void WriteStdin(std::string_view bytes);
  // Waits for the exit; returns the exit status, or -1 on timeout / death by signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running();
  // Everything the process wrote to stderr so far, and to stdout.
  std::string Stderr() const;
  std::string Stdout() const;

 private:
  SidecarOptions opts;
  TempDir dir;
  pid_t pid = -1;
  int port = 0;
  int stdinFd = -1;
  int stdoutFd = -1;
  std::string stdoutText;
  int exitStatus = -1;
  bool reaped = false;
};

}  // namespace sidecar::testing
