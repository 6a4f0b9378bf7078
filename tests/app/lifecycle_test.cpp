/*
 * Tests the pid file functions against real files in a temporary folder and against real child
 * processes. A typical test puts content at the fixture's path, makes one call and then checks the
 * file, the captured log and, where there is one, the fate of the child. ChildProcess supplies
 * live process ids; its constructor waits until the child has reported, so a signal cannot arrive
 * before the reaction to it is set up. A child forked without a program runs this same executable
 * and so passes for an earlier instance, while one running another program does not.
 */
#include "sidecar/app/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/os.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::kMaxTestWait;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// Exit dies of the signal itself, ExitAfterPause ends with status 0 after 0.3 s, and Ignore lives
// on until SIGKILL.
enum class OnTerm { Exit, ExitAfterPause, Ignore };

// Ends with _exit because exit would run handlers and flush buffers copied from the parent. The
// 0.3 s lie well within the 2 s allowed before SIGKILL.
void exitAfterPause(int) {
  const struct timespec pause {
    0, 300'000'000
  };
  ::nanosleep(&pause, nullptr);
  ::_exit(0);
}

// A child process of this test that reacts to SIGTERM as told, or that runs another program
// (`program`, which SIGTERM ends). A thread reaps it, so that once it ends it is gone (a zombie
// would still answer signal 0). Killed by pid if the test ends first.
class ChildProcess {
 public:
  explicit ChildProcess(OnTerm onTerm, const char* program = nullptr) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0 && program != nullptr) {
      // Started once the exec closes the pipe; a byte on it means the exec failed.
      sigset_t term;
      // The signal mask is inherited through fork and exec. If SIGTERM were blocked in the test,
      // the new program would not react to it.
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
      ::execl(program, program, "60", static_cast<char*>(nullptr));
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::_exit(127);
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the parent has threads.
      struct sigaction sa {};
      // SIG_DFL makes the end show as WIFSIGNALED, the handler as WIFEXITED; the tests tell the
      // two apart by that.
      sa.sa_handler = onTerm == OnTerm::Ignore ? SIG_IGN : (onTerm == OnTerm::Exit ? SIG_DFL : exitAfterPause);
      ::sigaction(SIGTERM, &sa, nullptr);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
      ::close(ready[0]);
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      // pause returns after a handled signal, so it is repeated; the child must not run on into
      // the test code it shares with the parent.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child writes or its end of the pipe closes. End of file can show because
    // the parent has closed its own write end first.
    const ssize_t n = ::read(ready[0], &byte, 1);
    // The pipe is read in opposite ways: with a program, end of file means the exec succeeded;
    // without one, the byte means the signal setup is done.
    started = program != nullptr ? n == 0 : n == 1;
    ::close(ready[0]);

    // A shared future can be read repeatedly, so Status may be asked again, by the destructor too,
    // after a test has taken the result.
    std::promise<int> exited;
    status = exited.get_future().share();
    reaper = std::thread([p = pid, exited = std::move(exited)]() mutable {
      int st = 0;
      // A wait interrupted by a signal handler is repeated; otherwise `st` would stay 0 and read
      // as a normal exit.
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
      exited.set_value(st);
    });
  }
  ~ChildProcess() {
    // A child already reaped is not signalled, as its id may belong to another process by now.
    // Killing a running one lets waitpid return, without which the join would hang.
    if (!Status(std::chrono::milliseconds(0))) ::kill(pid, SIGKILL);
    reaper.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The wait status once the child has ended; nullopt while it still runs after `wait`.
  std::optional<int> Status(std::chrono::milliseconds wait) const {
    if (status.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return status.get();
  }

  pid_t pid = -1;
  bool started = false;

 private:
  std::shared_future<int> status;
  std::thread reaper;
};

class PidFileTest : public ::testing::Test {
 protected:
  void writeContent(std::string_view content) { dir.Write("temp/sidecar.pid", content); }
  // Returns the texts in log order, so a comparison with ElementsAre also rules out further lines.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& rec : logs.Records()) out.emplace_back(rec.at("msg").as_string());
    return out;
  }

  TempDir dir;
  // Members are initialised in the order of declaration, so this must stay below `dir`.
  const std::string path = ResolvePIDPath((dir / "preferences.json").string());
  LogCapture logs;
};

TEST_F(PidFileTest, PathIsTempBesideThePreferences) {
  EXPECT_EQ(ResolvePIDPath("/a/b/preferences.json"), "/a/b/temp/sidecar.pid");
  // An empty path and a bare file name both give a path relative to the working directory.
  EXPECT_EQ(ResolvePIDPath(""), "temp/sidecar.pid");
  EXPECT_EQ(ResolvePIDPath("preferences.json"), "temp/sidecar.pid");
  // The path is also normalised: ".." cancels "x" and "." drops out.
  EXPECT_EQ(ResolvePIDPath("/x/../y/./p.json"), "/y/temp/sidecar.pid");
}

TEST_F(PidFileTest, NoFileIsNotAnEvent) {
  CleanupStalePIDFile(path);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_FALSE(fs::exists(path));
}

// 4294967297 is 2^32 + 1 and would become 1 in 32 bits; the twenty nines do not fit in 64 bits.
// "12abc" and "1 2" show that a leading number is not enough.
TEST_F(PidFileTest, ContentWithoutAPositiveProcessIdIsRemovedSilently) {
  // The last entries would name the caller's whole process group, or every process, if they were
  // cut down to the system's pid type.
  for (std::string_view content :
       {"abc", "", "  \n", "0", "-5", "-1", "12abc", "1 2", "+-5", "0x10", "4294967297", "99999999999999999999"}) {
    SCOPED_TRACE(std::string(content));
    writeContent(content);
    CleanupStalePIDFile(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// Signalling this id would end the caller itself. The file stays as it is, white space included,
// until the write replaces it with the bare number.
TEST_F(PidFileTest, OwnIdWithWhiteSpaceIsLeftForTheWrite) {
  const std::string content = std::to_string(::getpid()) + "\n  ";
  writeContent(content);
  CleanupStalePIDFile(path);
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_TRUE(logs.Lines().empty());

  ASSERT_TRUE(WritePIDFile(path, ::getpid()));
  EXPECT_EQ(ReadFile(path), std::to_string(::getpid()));
}

TEST_F(PidFileTest, ProcessThatHasExitedLeavesAStaleFile) {
  pid_t gone = -1;
  {
    // The child must be gone and reaped before the cleanup runs, as a zombie keeps its id. The id
    // is copied because `child` ends with this block.
    ChildProcess child(OnTerm::Exit);
    gone = child.pid;
    ::kill(child.pid, SIGTERM);
    ASSERT_TRUE(child.Status(kMaxTestWait));
  }
  // White space around the number is accepted, as the logged pid below confirms.
  writeContent(" " + std::to_string(gone) + "\n");
  CleanupStalePIDFile(path);
  EXPECT_FALSE(fs::exists(path));
  const auto recs = logs.WithMessage("removing stale pid file");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_EQ(recs[0].at("path").as_string(), path);
  EXPECT_EQ(recs[0].at("pid").as_int64(), gone);
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST_F(PidFileTest, LiveProcessThatHonoursSigtermIsNotKilled) {
  for (OnTerm onTerm : {OnTerm::Exit, OnTerm::ExitAfterPause}) {
    SCOPED_TRACE(static_cast<int>(onTerm));
    // Without this the second round would also find the line of the first.
    logs.Clear();
    ChildProcess child(onTerm);
    ASSERT_TRUE(child.started);
    writeContent(std::to_string(child.pid));

    CleanupStalePIDFile(path);

    EXPECT_FALSE(fs::exists(path));
    const auto status = child.Status(kMaxTestWait);
    ASSERT_TRUE(status);
    if (onTerm == OnTerm::Exit) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child's own exit, no SIGKILL";
    }
    // The single message shows that the cleanup saw the child end within the time allowed, even
    // with the pause.
    EXPECT_THAT(messages(), ElementsAre("existing sidecar process detected; requesting shutdown"));
    const auto warn = logs.WithMessage("existing sidecar process detected; requesting shutdown");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].at("level").as_string(), "WARN");
    EXPECT_EQ(warn[0].at("pid").as_int64(), child.pid);
  }
}

TEST_F(PidFileTest, LiveProcessThatIgnoresSigtermIsKilledAfterTwoSeconds) {
  ChildProcess child(OnTerm::Ignore);
  ASSERT_TRUE(child.started);
  writeContent(std::to_string(child.pid) + "\n");

  // A steady clock is not moved by changes of the system time. Just the lower bound is checked, so
  // a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  CleanupStalePIDFile(path);
  const auto took = std::chrono::steady_clock::now() - start;

  // The exit status arrives through the reaper thread, possibly a moment after the cleanup
  // returns.
  const auto status = child.Status(kMaxTestWait);
  ASSERT_TRUE(status) << "the child still runs";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
  EXPECT_GE(took, std::chrono::seconds(2)) << "SIGKILL came before the 2 s allowed for SIGTERM";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(messages(), ElementsAre("existing sidecar process detected; requesting shutdown",
                                      "existing sidecar did not exit after SIGTERM; forcing kill"));
  const auto kill = logs.WithMessage("existing sidecar did not exit after SIGTERM; forcing kill");
  ASSERT_EQ(kill.size(), 1u);
  EXPECT_EQ(kill[0].at("level").as_string(), "WARN");
  EXPECT_EQ(kill[0].at("pid").as_int64(), child.pid);
}

TEST_F(PidFileTest, ProcessThatIsNotAnEarlierInstanceIsNeverSignalled) {
  // After a reboot the recorded id may name any program, even the one that started us.
  struct Case {
    const char* name;
    const char* program;  // run by the child; nullptr: this test program
    bool childIsOurParent;
  } cases[] = {
      {"another program", "/bin/sleep", false},
      {"our parent, though of our program", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    ChildProcess child(OnTerm::Exit, c.program);
    ASSERT_TRUE(child.started);
    writeContent(std::to_string(child.pid));
    InstanceIdentity self = InstanceIdentity::Current();
    // The child cannot really be our parent, so the identity is altered to say so. It runs our
    // program and would otherwise be signalled, which leaves the parent rule as the one thing
    // tested.
    if (c.childIsOurParent) self.parent = child.pid;

    CleanupStalePIDFile(path, self);

    EXPECT_FALSE(child.Status(std::chrono::milliseconds(0))) << "the process was signalled";
    EXPECT_FALSE(fs::exists(path));
    // The file is treated like that of an exited process: the same message, and no request for
    // shutdown.
    EXPECT_THAT(messages(), ElementsAre("removing stale pid file"));
  }
}

TEST_F(PidFileTest, ExecutableNameOfAProcess) {
  ChildProcess other(OnTerm::Exit, "/bin/sleep");
  ASSERT_TRUE(other.started);
  EXPECT_EQ(ExecutableName(other.pid), "sleep");
  ChildProcess same(OnTerm::Exit);
  ASSERT_TRUE(same.started);
  // The forked child runs the same executable, so its name must equal that of the test itself.
  EXPECT_EQ(ExecutableName(same.pid), fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(ExecutableName(0), "");
}

TEST_F(PidFileTest, WriteCreatesTheFolderAndReplacesTheContent) {
  ASSERT_FALSE(fs::exists(dir / "temp"));
  ASSERT_TRUE(WritePIDFile(path, 4242));
  EXPECT_EQ(ReadFile(path), "4242");

  // Longer than the new content on purpose: writing over it in place would leave "173456789 and
  // more".
  writeContent("123456789 and more");
  ASSERT_TRUE(WritePIDFile(path, 17));
  EXPECT_EQ(ReadFile(path), "17");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type, which st_mode holds as well. File and folder are open to their
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Opening the path for writing would go through the link and overwrite the victim, so the link
// itself has to give way to a regular file.
TEST_F(PidFileTest, ALinkPlantedAtThePidFileIsReplacedNotFollowed) {
  const auto victim = dir.Write("victim", "precious");
  fs::create_directories(dir / "temp");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(WritePIDFile(path, 4242));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "4242");
}

TEST_F(PidFileTest, WriteFailsWhenTheFolderCannotBeCreated) {
  // A plain file named "temp" stands where the folder belongs, so creating the folder fails.
  dir.Write("temp", "a file in the way");
  auto written = WritePIDFile(path, 4242);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "create pid dir: mkdir " + (dir / "temp").string() + ": not a directory");
}

// A different number, even a negative one, may be another's record and stays; text that is no
// number is removed. CleanupStalePIDFile differs here: it removes negative numbers too.
TEST_F(PidFileTest, RemoveOnlyTakesAFileThatIsOursOrHoldsNoNumber) {
  constexpr int kOwn = 4242;
  struct Case {
    std::optional<std::string_view> content;  // nullopt: no file
    bool removed;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"4242", true},   {" 4242\n", true}, {"abc", true}, {"", true},
      {"4243", false},       {"-4242", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content.value_or("<none>")));
    std::error_code ec;
    fs::remove(path, ec);
    if (c.content) writeContent(*c.content);
    // Leaving a foreign file alone and finding no file both count as success; the check of the
    // file's existence tells the cases apart.
    EXPECT_TRUE(RemovePIDFile(path, kOwn));
    EXPECT_EQ(fs::exists(path), c.content.has_value() && !c.removed);
  }
}

TEST_F(PidFileTest, RemoveReportsAFileThatCannotBeRead) {
  // Reading a folder fails for any user, while a file without read permission could still be read
  // by root.
  fs::create_directories(path);
  auto removed = RemovePIDFile(path, 1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "read " + path + ": is a directory");
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace sidecar
