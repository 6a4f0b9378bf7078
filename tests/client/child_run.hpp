// Runs a program to its end for a test: arguments, extra environment, standard input text, its
// standard output and error captured; a bound on the whole run (SIGKILL when it passes), and an
// optional signal sent once standard output shows a given text (or a check of it says so).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane::client::testing {

struct ChildRun {
  std::vector<std::string> args;  // args[0] is the program
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdinText;
  std::string signalWhenSeen;  // send `signal` once stdout contains this
  int signal = SIGINT;
  // Called with standard output so far after each read, until it returns true; then `signal` is
  // sent. The program runs on meanwhile: a test may use it (a server) before it is ended.
  std::function<bool(const std::string&)> signalWhen;
  std::chrono::milliseconds timeout{60000};
};

struct ChildResult {
  int status = -1;  // exit status; -1 ended by a signal or timed out
  int endedBy = 0;  // the signal that ended it, when one did (SIGKILL after a time-out too)
  std::string out, err;
  bool signalled = false;
};

inline ChildResult RunChild(const ChildRun& run) {
  ChildResult res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;
  std::vector<std::string> envStrings;
  // The run's own variables replace inherited ones of the same name (getenv takes the first).
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::ranges::any_of(run.env, [&](const auto& kv) {
      return entry.starts_with(kv.first) && entry.size() > kv.first.size() && entry[kv.first.size()] == '=';
    });
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : run.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) return res;
  ::signal(SIGPIPE, SIG_IGN);
  if (!run.stdinText.empty()) [[maybe_unused]]
    auto n = ::write(in[1], run.stdinText.data(), run.stdinText.size());
  ::close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
    }
    const bool seen = !run.signalWhenSeen.empty() && res.out.find(run.signalWhenSeen) != std::string::npos;
    if (!res.signalled && (seen || (run.signalWhen && run.signalWhen(res.out)))) {
      ::kill(pid, run.signal);
      res.signalled = true;
    }
  }
  if (outOpen || errOpen) ::kill(pid, SIGKILL);  // timed out
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  ::close(err[0]);
  if (!outOpen && !errOpen && WIFEXITED(st)) res.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) res.endedBy = WTERMSIG(st);
  return res;
}

}  // namespace orvane::client::testing
