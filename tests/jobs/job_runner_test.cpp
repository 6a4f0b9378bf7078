// The job runner on its own, with test providers: the bound on jobs running at once and the order
// of those that wait, cancelling one job, a connection's jobs, and everything when the runner ends,
// without a thread left behind.
#include "sidecar/jobs/job_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/footprint.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// The messages each owner's report received, in order, as "type:id[:status]".
class Reports {
 public:
  JobReport For(JobRunner::Owner owner) {
    return [this, owner](const Msg& m, const WrittenFn& written) {
      if (written) written();
      std::lock_guard lock(mu);
      got[owner].push_back(m.Type == "progress" ? StrCat(m.Type, ":", m.ID, ":", m.Status) : StrCat(m.Type, ":", m.ID));
    };
  }
  std::vector<std::string> Of(JobRunner::Owner owner) {
    std::lock_guard lock(mu);
    return got[owner];
  }
  bool Has(JobRunner::Owner owner, const std::string& entry) {
    std::lock_guard lock(mu);
    return std::ranges::find(got[owner], entry) != got[owner].end();
  }

 private:
  std::mutex mu;
  std::map<JobRunner::Owner, std::vector<std::string>> got;
};

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Msg Request(std::string id, std::string provider = "hold") {
  Msg m;
  m.Type = "generate";
  m.ID = std::move(id);
  m.Provider = std::move(provider);
  return m;
}

class JobRunnerTest : public ::testing::Test {
 protected:
  JobRunnerTest() : prefs((dir / "preferences.json").string()) {}

  // "hold": runs until its job is cancelled or the test opens the gate; "remote": the same, with a
  // remote cancel that counts its calls.
  ProviderTable Providers() {
    ProviderTable t;
    t["hold"] = [this](const Job& job) -> Result<ProviderResult> {
      ++started;
      while (!job.ctx.Done() && !gate.load()) (void)job.ctx.SleepFor(5ms);
      if (job.ctx.Cancelled()) return FailCancelled();
      return ProviderResult{};
    };
    t["remote"] = [this](const Job& job) -> Result<ProviderResult> {
      ++started;
      if (Status live = RegisterRemoteCancel(job, [this] { ++remoteCancels; }); !live)
        return std::unexpected(live.error());
      while (!job.ctx.Done()) (void)job.ctx.SleepFor(5ms);
      return FailCancelled();
    };
    return t;
  }

  testing::TempDir dir;
  PrefsStore prefs;
  std::atomic<bool> gate{false};
  std::atomic<int> started{0};
  std::atomic<int> remoteCancels{0};
  Reports reports;
};

TEST_F(JobRunnerTest, JobsPastTheBoundWaitInOrderAndAreToldSo) {
  {
    JobRunner runner(prefs, Providers(), 2);
    for (std::string id : {"a", "b", "c", "d"}) runner.Submit(1, Request(id), reports.For(1));
    ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
    EXPECT_EQ(reports.Of(1), (std::vector<std::string>{"progress:c:queued", "progress:d:queued"}));
    EXPECT_EQ(runner.Jobs(), 4);

    gate = true;
    ASSERT_TRUE(runner.WaitForJobs(testing::kMaxTestWait));
    EXPECT_EQ(started, 4);
    // Each job closes once.
    const auto got = reports.Of(1);
    for (std::string id : {"a", "b", "c", "d"}) EXPECT_EQ(std::ranges::count(got, "result:" + id), 1) << id;
    EXPECT_EQ(runner.Jobs(), 0);
  }
  // The waiting ones start in the order they came: with one job at a time, a job's closing message
  // goes before the next one starts, so the results come in that order.
  gate = false;
  JobRunner one(prefs, Providers(), 1);
  for (std::string id : {"e", "f", "g"}) one.Submit(2, Request(id), reports.For(2));
  ASSERT_TRUE(WaitUntil([&] { return started == 5; }));
  gate = true;
  ASSERT_TRUE(one.WaitForJobs(testing::kMaxTestWait));
  EXPECT_EQ(reports.Of(2),
            (std::vector<std::string>{"progress:f:queued", "progress:g:queued", "result:e", "result:f", "result:g"}));
}

TEST_F(JobRunnerTest, CancellingAWaitingJobEndsItAtOnceAndItNeverRuns) {
  JobRunner runner(prefs, Providers(), 1);
  runner.Submit(1, Request("running"), reports.For(1));
  runner.Submit(1, Request("waiting"), reports.For(1));
  ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
  EXPECT_TRUE(runner.Cancel(1, "waiting"));
  EXPECT_EQ(reports.Of(1), (std::vector<std::string>{"progress:waiting:queued", "cancelled:waiting"}));
  EXPECT_FALSE(runner.Cancel(1, "waiting")) << "it is over";
  EXPECT_FALSE(runner.Cancel(2, "running")) << "another connection's job";
  EXPECT_FALSE(runner.Cancel(1, "unknown"));

  EXPECT_TRUE(runner.Cancel(1, "running"));
  ASSERT_TRUE(runner.WaitForJobs(testing::kMaxTestWait));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(reports.Has(1, "cancelled:running"));
}

TEST_F(JobRunnerTest, AConnectionsJobsAreCancelledWithoutTouchingAnothersAndItsRemoteTasksToo) {
  JobRunner runner(prefs, Providers(), 2);
  runner.Submit(1, Request("mine", "remote"), reports.For(1));
  runner.Submit(2, Request("theirs"), reports.For(2));
  runner.Submit(1, Request("mine-waiting"), reports.For(1));
  ASSERT_TRUE(WaitUntil([&] { return started == 2; }));

  runner.CancelOwner(1);
  ASSERT_TRUE(WaitUntil([&] { return runner.Jobs() == 1 && runner.RemoteCancels() == 0; }));
  EXPECT_EQ(remoteCancels, 1);
  // The waiting job never started and, its connection gone, says nothing more.
  EXPECT_EQ(reports.Of(1), (std::vector<std::string>{"progress:mine-waiting:queued", "cancelled:mine"}));
  EXPECT_FALSE(runner.Cancel(1, "mine"));
  EXPECT_TRUE(reports.Of(2).empty()) << "the other connection's job runs on";
  gate = true;
  ASSERT_TRUE(runner.WaitForJobs(testing::kMaxTestWait));
  EXPECT_EQ(reports.Of(2), std::vector<std::string>{"result:theirs"});
  EXPECT_EQ(started, 2);
}

TEST_F(JobRunnerTest, ANewJobOfTheSameIdTakesTheEntryAndTheFirstStillCloses) {
  JobRunner runner(prefs, Providers());
  runner.Submit(1, Request("x"), reports.For(1));
  ASSERT_TRUE(WaitUntil([&] { return started == 1; }));
  runner.Submit(1, Request("x", "remote"), reports.For(1));
  ASSERT_TRUE(WaitUntil([&] { return started == 2; }));
  EXPECT_TRUE(runner.Cancel(1, "x"));
  // Counted out just after its closing message.
  ASSERT_TRUE(WaitUntil([&] { return reports.Has(1, "cancelled:x") && runner.Jobs() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner.Jobs(), 1) << "only the newer job was cancelled";
  gate = true;
  ASSERT_TRUE(runner.WaitForJobs(testing::kMaxTestWait));
  EXPECT_EQ(reports.Of(1), (std::vector<std::string>{"cancelled:x", "result:x"}));
}

TEST_F(JobRunnerTest, TheRunnerEndsItsJobsAndLeavesNoThreadBehind) {
  // The heap trimmer's thread, which a first job starts, is kept for the test's length.
  SetTrimQuietSpellForTesting(std::chrono::hours(1));
  {
    JobRunner warmUp(prefs, Providers());
    gate = true;
    warmUp.Submit(9, Request("warm-up"), reports.For(9));
    ASSERT_TRUE(warmUp.WaitForJobs(testing::kMaxTestWait));
    gate = false;
    started = 0;
  }
  const std::size_t before = ThreadCount();
  {
    JobRunner runner(prefs, Providers(), 3);
    for (std::string id : {"a", "b", "c"}) runner.Submit(1, Request(id, "remote"), reports.For(1));
    runner.Submit(1, Request("waiting"), reports.For(1));
    ASSERT_TRUE(WaitUntil([&] { return started == 3; }));
    EXPECT_GT(ThreadCount(), before);
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(remoteCancels, 3);
  EXPECT_EQ(started, 3) << "the waiting job never started";
  for (std::string id : {"a", "b", "c"}) EXPECT_TRUE(reports.Has(1, "cancelled:" + id)) << id;
  EXPECT_TRUE(reports.Has(1, "cancelled:waiting"));
  SetTrimQuietSpellForTesting(std::chrono::seconds(2));
}

}  // namespace
}  // namespace sidecar
