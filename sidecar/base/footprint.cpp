#include "sidecar/base/footprint.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {

constexpr std::chrono::seconds kDefaultQuietSpell{2};
constexpr int kMallocArenas = 2;

// Hands free heap back to the system once jobs have stopped for a while. The thread that waits for
// the quiet spell exists only between the end of the last job and the trim.
class HeapTrimmer {
 public:
  static HeapTrimmer& Get() {
    // Never destroyed: job threads abandoned at shutdown may still end after static destruction.
    static HeapTrimmer* trimmer = new HeapTrimmer();
    return *trimmer;
  }

  void Begin() {
    std::lock_guard lock(mu);
    ++active;
  }

  void End() {
    std::lock_guard lock(mu);
    if (--active > 0) return;
    lastEnd = Clock::now();
    ++ends;
    if (threadRunning) {
      wake.notify_one();
      return;
    }
    try {
      // The thread before this one cleared `threadRunning` under this lock, its last touch of the
      // trimmer: it has ended or is about to, and the join is immediate.
      if (thread.joinable()) thread.join();
      thread = std::thread([this] { loop(); });
      threadRunning = true;
    } catch (const std::system_error&) {
      // No trim this time; the next quiet spell tries again.
    }
  }

  void SetQuietSpell(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    quiet = d;
    wake.notify_one();
  }

 private:
  HeapTrimmer() {
    if (const char* v = std::getenv("ORVANE_TEST_TRIM_QUIET_MS"); v != nullptr && *v != '\0') {
      const long ms = std::strtol(v, nullptr, 10);
      if (ms >= 0) quiet = std::chrono::milliseconds(ms);
    }
    // A process that ends by returning from main joins a thread that has ended; one still running
    // goes with the process.
    std::atexit([] {
      HeapTrimmer& t = Get();
      std::lock_guard lock(t.mu);
      if (!t.threadRunning && t.thread.joinable()) t.thread.join();
    });
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (active > 0) {
        wake.wait(lock);
        continue;
      }
      const auto due = lastEnd + quiet;
      if (Clock::now() < due) {
        wake.wait_until(lock, due);
        continue;
      }
      const auto seen = ends;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      // A job that ended during the trim starts a new quiet spell for this thread.
      if (ends == seen) break;
    }
    threadRunning = false;
  }

  std::mutex mu;
  std::condition_variable wake;
  std::thread thread;  // never destroyed, as the trimmer is not
  int active = 0;
  std::uint64_t ends = 0;
  Clock::time_point lastEnd;
  std::chrono::milliseconds quiet = kDefaultQuietSpell;
  bool threadRunning = false;
};

}  // namespace

Result<std::size_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(ErrnoError(errno));
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(ErrnoError(errno));
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

// NOLINTNEXTLINE(concurrency-mt-unsafe): called once by main, before any other thread starts
void LimitMallocArenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

namespace {

// The owner of StartOwnedThread's threads. Never destroyed: such a thread may still run while the
// process exits.
class OwnedThreads {
 public:
  static OwnedThreads& Get() {
    static OwnedThreads* owned = [] {
      auto* made = new OwnedThreads();
      // A process that ends by returning from main joins the threads that have ended; those still
      // running go with the process.
      std::atexit([] { (void)Get().JoinEnded(); });
      return made;
    }();
    return *owned;
  }

  Status Start(std::size_t stackBytes, std::function<void()> fn) {
    std::lock_guard lock(mu);
    const std::uint64_t key = next++;
    // The thread waits for this lock before it hands itself over, so it finds its own entry.
    Result<TaskThread> t = TaskThread::Start(stackBytes, [this, key, fn = std::move(fn)] {
      fn();
      handOver(key);
    });
    if (!t) return std::unexpected(t.error());
    running.emplace(key, std::move(*t));
    return {};
  }

  std::size_t JoinEnded() {
    std::vector<TaskThread> done;
    std::size_t left = 0;
    {
      std::lock_guard lock(mu);
      done.swap(ended);
      left = running.size();
    }
    for (TaskThread& t : done) t.Join();
    return left;
  }

 private:
  // The last step of an owned thread: the threads that ended before it are joined, and it waits
  // in `ended` for the next.
  void handOver(std::uint64_t key) {
    std::vector<TaskThread> others;
    {
      std::lock_guard lock(mu);
      others.swap(ended);
      ended.push_back(std::move(running.at(key)));
      running.erase(key);
    }
    for (TaskThread& t : others) t.Join();
  }

  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, TaskThread> running;
  std::vector<TaskThread> ended;
};

}  // namespace

Status StartOwnedThread(std::size_t stackBytes, std::function<void()> fn) {
  return OwnedThreads::Get().Start(stackBytes, std::move(fn));
}

std::size_t JoinEndedOwnedThreads() { return OwnedThreads::Get().JoinEnded(); }

Result<TaskThread> TaskThread::Start(std::size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(ErrnoError(e));
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int e = pthread_attr_setstacksize(&attr, stackBytes); e != 0) return std::unexpected(ErrnoError(e));
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  TaskThread t;
  const int e = pthread_create(
      &t.tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task.get());
  if (e != 0) return std::unexpected(ErrnoError(e));
  (void)task.release();  // the thread owns it now
  t.joinable = true;
  return t;
}

TaskThread::TaskThread(TaskThread&& other) noexcept : tid(other.tid), joinable(std::exchange(other.joinable, false)) {}

TaskThread& TaskThread::operator=(TaskThread&& other) noexcept {
  if (this != &other) {
    Join();
    tid = other.tid;
    joinable = std::exchange(other.joinable, false);
  }
  return *this;
}

void TaskThread::Join() {
  if (!joinable) return;
  joinable = false;
  (void)pthread_join(tid, nullptr);
}

JobFootprint::JobFootprint() { HeapTrimmer::Get().Begin(); }
JobFootprint::~JobFootprint() { HeapTrimmer::Get().End(); }

void SetTrimQuietSpellForTesting(std::chrono::milliseconds quiet) { HeapTrimmer::Get().SetQuietSpell(quiet); }

}  // namespace sidecar
