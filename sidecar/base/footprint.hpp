// The process's footprint over a working day: descriptor limit, heap arenas, thread stacks, and
// returning the heap of a burst to the system once the jobs are over.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "sidecar/base/error.hpp"

namespace sidecar {

// Raises the soft limit on open descriptors to the hard limit, so a burst of jobs is not stopped at
// 1024 (nothing here uses select(2)). Returns the new soft limit.
Result<std::size_t> RaiseOpenFileLimit();

// Caps the number of malloc arenas: every short-lived job thread would otherwise get one, and each
// keeps its free memory.
void LimitMallocArenas();

// Stack of job and download threads. Their deepest path is a job's parameters nested as deep as the
// message decoder admits (10,000 levels), copied and destroyed recursively: about 1 MiB; twice that
// leaves room. Sanitizer builds keep the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackBytes = 8u << 20;
#else
inline constexpr std::size_t kTaskStackBytes = 2u << 20;
#endif

// Starts a thread, with a stack of `stackBytes`, that may outlive the call that started it (a
// download that goes on after its job returned, the writer of an exchange whose caller has left).
// One process-wide registry owns these threads: each, once it has ended, is joined when the next
// one ends (or by JoinEndedOwnedThreads), so none is ever detached and none keeps its stack
// longer. An error when no thread could be made.
Status StartOwnedThread(std::size_t stackBytes, std::function<void()> fn);
// Joins the owned threads that have ended; the number still running (tests).
std::size_t JoinEndedOwnedThreads();

// A thread with a stack of the size it is given, joined by its owner: Join, or the destructor.
class TaskThread {
 public:
  TaskThread() = default;
  // An error when no thread could be made; `fn` is then dropped unrun.
  static Result<TaskThread> Start(std::size_t stackBytes, std::function<void()> fn);
  TaskThread(TaskThread&& other) noexcept;
  TaskThread& operator=(TaskThread&& other) noexcept;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread() { Join(); }

  bool Joinable() const { return joinable; }
  // Waits for the thread to end; nothing when there is none. Never from the thread itself.
  void Join();

 private:
  pthread_t tid{};
  bool joinable = false;
};

// Counts a job from construction to destruction. When the last job in flight has ended and none
// followed for a quiet spell (2 s), free heap memory is handed back to the system.
class JobFootprint {
 public:
  JobFootprint();
  ~JobFootprint();
  JobFootprint(const JobFootprint&) = delete;
  JobFootprint& operator=(const JobFootprint&) = delete;
};

// Test-only: the quiet spell before the heap is trimmed. The built binary reads
// ORVANE_TEST_TRIM_QUIET_MS (milliseconds) for the same purpose.
void SetTrimQuietSpellForTesting(std::chrono::milliseconds quiet);

}  // namespace sidecar
