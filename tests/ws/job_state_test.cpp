// A job's cancel: the local one as given, and the remote one started at most once at a time, on a
// task of its own that the remote-cancel count follows.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sidecar/ws/job_state.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

// What the remote cancels of a test share with their tasks, which may outlive the test.
struct RemoteCancelProbe {
  std::atomic<int> starts{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(JobStateTest, LocalCancelIsTheOneGiven) {
  int calls = 0;
  JobState job([&calls] { ++calls; });
  job.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(JobStateTest, WithoutARemoteCancelNothingStarts) {
  auto running = std::make_shared<WaitGroup>();
  auto job = std::make_shared<JobState>([] {}, running);
  job->InvokeRemoteCancel();
  EXPECT_EQ(running->Count(), 0);
}

TEST(JobStateTest, OneRemoteCancelRunsAtATimeAndIsCountedWhileItRuns) {
  auto running = std::make_shared<WaitGroup>();
  auto probe = std::make_shared<RemoteCancelProbe>();
  auto job = std::make_shared<JobState>([] {}, running);
  job->SetRemoteCancel([probe] {
    ++probe->starts;
    probe->released.wait_for(5s);
  });

  job->InvokeRemoteCancel();
  EXPECT_EQ(running->Count(), 1);
  // The service already has the job's cancel on its way: further requests start nothing.
  job->InvokeRemoteCancel();
  job->InvokeRemoteCancel();
  EXPECT_EQ(running->Count(), 1);

  probe->release.set_value();
  ASSERT_TRUE(running->WaitFor(5s));
  EXPECT_EQ(probe->starts, 1);

  // Once it has ended, the next request starts another.
  job->InvokeRemoteCancel();
  ASSERT_TRUE(running->WaitFor(5s));
  EXPECT_EQ(probe->starts, 2);
}

TEST(JobStateTest, ARemoteCancelThatThrowsIsCountedOutAndCanStartAgain) {
  auto running = std::make_shared<WaitGroup>();
  auto probe = std::make_shared<RemoteCancelProbe>();
  auto job = std::make_shared<JobState>([] {}, running);
  job->SetRemoteCancel([probe] {
    ++probe->starts;
    throw std::runtime_error("service unreachable");
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    job->InvokeRemoteCancel();
    ASSERT_TRUE(running->WaitFor(5s));
    EXPECT_EQ(probe->starts, round);
  }
}

}  // namespace
}  // namespace sidecar
