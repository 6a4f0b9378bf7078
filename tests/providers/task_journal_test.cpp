// The journal's records and files: what a record holds and what reading one accepts, file names
// that no task id can steer, a record that stays until its job has closed and its task has
// settled, a folder that cannot be written, and who counts as a record's live owner.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/providers/replicate/replicate.hpp"
#include "sidecar/providers/task_journal.hpp"
#include "sidecar/providers/task_settle.hpp"

namespace sidecar::testing {
namespace {

namespace fs = std::filesystem;

// Runs the journal against real files in temporary folders, and the record texts, owner checks and
// prediction matching on plain values. The usual path is a TaskJournal shared with a JobTasks:
// Record writes a file that List reads back, and it goes once both Settled on the returned task
// and Closed on the job have been called. A record names a lock file held by its writer, which
// CheckOwner tries in order to learn whether that writer still lives. PendingCreate keeps a
// similar record around a create call, and MatchUnknownCreate compares such a record with the
// service's listed predictions.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code, a missing folder gives an empty list instead of an exception.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  // Directory order is unspecified, and callers index into the result.
  std::sort(out.begin(), out.end());
  return out;
}

// A valid record without a lock. The job id holds quotes and a newline so that encoding has to
// escape them, and the owner is this process.
TaskRecord Sample() {
  return {"freepik", "http://127.0.0.1:9/v1/ai/mystic/t-1", "job \"1\"\n", "mystic", 1718000000123, TaskOwner::Self()};
}

TEST(TaskRecordTest, RoundTripsThroughItsText) {
  TaskRecord r = Sample();
  r.lock = "sidecar-owner-0123456789abcdef.lock";
  const std::string text = EncodeTaskRecord(r);
  // The newline inside the job id must come out escaped, leaving one raw newline in the whole
  // text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
  Result<TaskRecord> back = DecodeTaskRecord(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->provider, r.provider);
  EXPECT_EQ(back->task, r.task);
  EXPECT_EQ(back->jobID, r.jobID);
  EXPECT_EQ(back->engine, r.engine);
  EXPECT_EQ(back->createdMillis, r.createdMillis);
  EXPECT_EQ(back->owner, r.owner);
  EXPECT_EQ(back->lock, r.lock);
  // Without an owner lock the record is the one earlier sidecars wrote and read.
  EXPECT_EQ(EncodeTaskRecord(Sample()).find("lock"), std::string::npos);
}

TEST(TaskRecordTest, ReadingRefusesWhatCouldNotHaveBeenWritten) {
  const std::string good = EncodeTaskRecord(Sample());
  // Changes the first match in a copy of the good text. If the encoding no longer contains the
  // pattern, find gives npos and replace throws, so a case cannot pass without its change.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Apart from the array, each text is the good record with one change, so the refusal comes from
  // that change. Putting 0 and a spare key after "pid" hands the old number to the spare key and
  // keeps the JSON well formed; the lock cases insert a key ahead of "boot" in the same way.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", good.substr(0, good.size() / 2)},
      {"not an object", "[1,2]"},
      {"unknown provider", replaced("\"freepik\"", "\"gemini\"")},
      {"unknown engine", replaced("\"mystic\",\"created\"", "\"other\",\"created\"")},
      {"task id that climbs", replaced("/t-1\"", "/..\"")},
      {"task id with a query", replaced("/t-1\"", "/t-1?x=1\"")},
      {"owner pid zero", replaced("\"pid\":", "\"pid\":0,\"x\":")},
      {"created as text", replaced("\"created\":1718000000123", "\"created\":\"1718000000123\"")},
      {"missing job", replaced("\"job\":", "\"jab\":")},
      {"lock that is a path", replaced("\"boot\":", "\"lock\":\"../sidecar-owner-0123456789abcdef.lock\",\"boot\":")},
      {"lock of another name", replaced("\"boot\":", "\"lock\":\"pid.lock\",\"boot\":")},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeTaskRecord(c.text)) << c.name << ": " << c.text;

  // A replicate task is a bare id and not a URL, and its engine may be empty.
  TaskRecord r = Sample();
  r.provider = "replicate";
  r.engine = "";
  for (const char* id : {"abc123", "p-1_x.y~z"}) {
    r.task = id;
    EXPECT_TRUE(DecodeTaskRecord(EncodeTaskRecord(r))) << id;
  }
  for (const char* id : {"", "..", "a/b", "a b", "%2e%2e"}) {
    r.task = id;
    EXPECT_FALSE(DecodeTaskRecord(EncodeTaskRecord(r))) << id;
  }
}

TEST(TaskJournalTest, FileNamesNeverComeFromTheTaskAndHostileIdsAreNotRecorded) {
  TempDir root;
  // The folder does not exist yet. The empty listing further down shows that neither building the
  // journal nor a refused Record creates it.
  auto journal = std::make_shared<TaskJournal>((root / "temp").string());
  JobTasks tasks(journal, "job-1");
  for (const char* hostile : {"../../escape", "..", "a/../../b", "x\ny"}) tasks.Record("replicate", hostile, "");
  tasks.Record("freepik", "http://127.0.0.1:9/v1/ai/mystic/..", "mystic");
  // The message is evaluated only when the expectation fails, so [0] is not reached on an empty
  // list.
  EXPECT_TRUE(Names(root.path()).empty()) << Names(root.path())[0];

  tasks.Record("replicate", "pred-1", "");
  tasks.Record("freepik", "http://127.0.0.1:9/v1/ai/mystic/task-1", "mystic");
  const std::vector<std::string> names = Names(root.path());
  ASSERT_EQ(names.size(), 4u);  // the folder, the writer's lock and two records
  // Sorting fixes the places: the folder comes before its contents, and "sidecar-owner-" before
  // "sidecar-task-", so the lock is at index 1 and the records follow.
  EXPECT_EQ(names[0], "temp");
  EXPECT_TRUE(TaskJournal::IsLockName(fs::path(names[1]).filename().string())) << names[1];
  for (std::size_t i = 2; i < names.size(); ++i) {
    EXPECT_TRUE(names[i].starts_with("temp/sidecar-task-") && names[i].ends_with(".json")) << names[i];
    // The length is the same for the short id and for the long URL: the name has a fixed size
    // whatever the task is.
    EXPECT_EQ(names[i].size(), std::string("temp/sidecar-task-0123456789abcdef.json").size()) << names[i];
    EXPECT_EQ(names[i].find("pred"), std::string::npos);
  }
  const auto listed = journal->List();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) {
    EXPECT_EQ(s.record.jobID, "job-1");
    EXPECT_EQ(s.record.owner, TaskOwner::Self());
    EXPECT_EQ(fs::status(s.path).permissions() & fs::perms::others_read, fs::perms::none);
  }
}

TEST(TaskJournalTest, ARecordOfAnotherUserIsLeftAloneAndLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a record away";
  TempDir dir;
  auto journal = std::make_shared<TaskJournal>(dir.str());
  JobTasks tasks(journal, "job");
  tasks.Record("replicate", "p1", "");
  auto listed = journal->List();
  ASSERT_EQ(listed.size(), 1u);
  const std::string path = listed[0].path;
  // The record was listed while it was ours, so only the change of owner can explain the empty
  // lists below.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  testing::LogCapture logs(log::Level::Debug);
  EXPECT_TRUE(journal->List().empty());
  // A second read finds the same foreign file and must not log it again: two reads, a count of 1.
  EXPECT_TRUE(journal->List().empty());
  EXPECT_EQ(logs.Count("task journal: leaving a record of another user alone"), 1u);
  EXPECT_TRUE(fs::exists(path));
}

TEST(TaskJournalTest, ARecordGoesOnlyOnceItsJobClosedAndItsTaskSettled) {
  const struct {
    bool settled;
    bool closed;
    bool kept;
  } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
  for (const auto& c : cases) {
    // A new folder for each row, since three of the four rows leave their record behind.
    TempDir dir;
    auto journal = std::make_shared<TaskJournal>(dir.str());
    JobTasks tasks(journal, "job");
    std::shared_ptr<RecordedTask> t = tasks.Record("replicate", "p1", "");
    ASSERT_EQ(journal->List().size(), 1u);
    // Settled runs before Closed here, so in the last row it is Closed that removes the file. The
    // block after the loop takes the other order, where Settled has to do it.
    if (c.settled) t->Settled();
    if (c.closed) tasks.Closed();
    EXPECT_EQ(journal->List().size(), c.kept ? 1u : 0u) << "settled " << c.settled << ", closed " << c.closed;
  }
  // Settled after the close (a cancel confirmed late): gone then.
  TempDir dir;
  auto journal = std::make_shared<TaskJournal>(dir.str());
  JobTasks tasks(journal, "job");
  auto t = tasks.Record("replicate", "p1", "");
  tasks.Closed();
  // The job has closed but the task has not settled, so the record must still be there for a later
  // start to find.
  ASSERT_EQ(journal->List().size(), 1u);
  t->Settled();
  EXPECT_TRUE(journal->List().empty());
}

TEST(TaskJournalTest, AFolderThatCannotBeWrittenIsLoggedOnceAndJobsGoOn) {
  TempDir root;
  // A plain file in the place of a parent folder makes creating "sub" fail even for root, whom
  // permission bits would not stop.
  const fs::path blocked = root.Write("temp", "a file where the folder should be");
  LogCapture logs;
  auto journal = std::make_shared<TaskJournal>((blocked / "sub").string());
  JobTasks tasks(journal, "job");
  auto a = tasks.Record("replicate", "p1", "");
  auto b = tasks.Record("replicate", "p2", "");
  // Record returns a usable task even when nothing was written, so callers can go on to Settled
  // and Closed without a special case.
  ASSERT_TRUE(a && b);
  a->Settled();
  tasks.Closed();
  EXPECT_EQ(logs.Count("task journal: cannot record remote tasks"), 1u);
  EXPECT_TRUE(journal->List().empty());
}

TEST(TaskJournalTest, AnOwnerIsAliveWhileItsLockIsHeldWhateverItsPid) {
  TempDir dir;
  TaskJournal journal(dir.str());
  TaskRecord r = Sample();
  r.owner.startTicks += 1;  // the pid says nothing: a process of another pid namespace
  r.lock = "sidecar-owner-00000000000000aa.lock";
  const std::string lockPath = (dir / r.lock).string();
  {
    // The lock belongs to this optional and is let go at the end of the block. Holder and checker
    // share one process here, so the lock must conflict between two takes in the same process,
    // which a classic fcntl record lock would not do.
    std::optional<FileLock> owner = FileLock::TryTake(lockPath, true).value();
    ASSERT_TRUE(owner);
    // With the start ticks off by one the pid check alone would say no, so this answer comes from
    // the lock.
    EXPECT_TRUE(journal.CheckOwner(r).alive);
  }
  // Let go: not alive, and the lock is the settler's while it settles.
  TaskJournal::OwnerCheck ended = journal.CheckOwner(r);
  EXPECT_FALSE(ended.alive);
  EXPECT_TRUE(ended.held.Held());
  // The first check still holds the lock in ended.held, so a second one sees it taken and reports
  // a live owner. That keeps two settlers off one record.
  EXPECT_TRUE(journal.CheckOwner(r).alive) << "a second settler took the same record";
  // Drops the settler's lock. As r was never written to the folder, the file is now neither held
  // nor named by a record.
  ended = {};
  // The lock file is gone once no record names it; a missing file is an owner that has ended.
  journal.RemoveStaleLocks();
  EXPECT_FALSE(fs::exists(lockPath));
  EXPECT_FALSE(journal.CheckOwner(r).alive);
  // A record written before owners held locks is judged by its pid.
  r.lock.clear();
  // The start ticks are still off by one, so the pid check fails until the owner is set back to
  // this process.
  EXPECT_FALSE(journal.CheckOwner(r).alive);
  r.owner = TaskOwner::Self();
  EXPECT_TRUE(journal.CheckOwner(r).alive);
}

TEST(TaskJournalTest, RecordsNameTheWritersLockWhichGoesWithItsLastRecord) {
  TempDir dir;
  std::string lockName;
  {
    auto journal = std::make_shared<TaskJournal>(dir.str());
    JobTasks tasks(journal, "job");
    tasks.Record("replicate", "p1", "");
    const auto records = journal->List();
    ASSERT_EQ(records.size(), 1u);
    // Copied out because the journal goes at the end of the block. It goes without Closed, as when
    // a process ends in the middle of a job: the record stays and the lock is let go.
    lockName = records[0].record.lock;
    ASSERT_TRUE(TaskJournal::IsLockName(lockName)) << lockName;
    EXPECT_TRUE(journal->CheckOwner(records[0].record).alive);
  }
  // The record is still there (its job never closed): so is the lock file, for the next start.
  EXPECT_TRUE(fs::exists(dir / lockName));
  TaskJournal later(dir.str());
  ASSERT_EQ(later.List().size(), 1u);
  // The recorded pid is this very process, still running; the answer is no because the lock is
  // free. The lock outranks the pid.
  EXPECT_FALSE(later.CheckOwner(later.List()[0].record).alive);
  {
    auto journal = std::make_shared<TaskJournal>(dir.str());
    JobTasks tasks(journal, "job");
    auto t = tasks.Record("replicate", "p2", "");
    // Settled and closed, so this writer's only record goes, and its lock file must follow while
    // the first writer's stays.
    t->Settled();
    tasks.Closed();
  }
  // A writer whose records are all gone leaves no lock file behind.
  std::size_t locks = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    locks += TaskJournal::IsLockName(e.path().filename().string());
  EXPECT_EQ(locks, 1u) << "only the first writer's lock, which a record still names";
}

// A create of unknown outcome: recorded before it leaves, gone once answered, kept (with its
// writer's lock) when it may have started something; the prompt itself is never written down.
TEST(CreateRecordTest, KeptOnlyWhenTheCreateMayHaveStartedATask) {
  TempDir dir;
  auto journal = std::make_shared<TaskJournal>(dir.str());
  JobTasks tasks(journal, "job-u");
  const Context live;
  auto [ended, end] = Context::WithCancel();
  end();
  Error sentThenLost("http post: connection reset", ErrorKind::Network);
  // The same error in all but notSent, so the two rows that use them show that this flag alone
  // decides whether the record is kept.
  Error neverLeft = sentThenLost;
  neverLeft.notSent = true;
  struct Case {
    const char* name;
    std::optional<Error> failure;  // none: answered
    // The context the create ran under. Both "cancelled" rows carry the same error, and only the
    // context tells them apart: live means it was never sent, ended means it may have been.
    const Context* createCtx;
    bool kept;
  };
  const Case cases[] = {
      {"answered", std::nullopt, &live, false},
      {"refused by the service", Error("Replicate API error HTTP 422: bad", ErrorKind::Other), &live, false},
      {"never left", neverLeft, &live, false},
      {"lost after it may have left", sentThenLost, &live, true},
      {"timed out", Error("http post: timeout", ErrorKind::Timeout), &live, true},
      {"cancelled before it was sent", Error("cancelled", ErrorKind::Cancelled), &live, false},
      {"abandoned at shutdown", Error("cancelled", ErrorKind::Cancelled), &ended, true},
  };
  PrefsStore prefs((dir / "preferences.json").string());
  const std::string id = "job-u";
  const boost::json::object params;
  const ProgressFn onProgress;
  const RegisterServerCancelFn registerServerCancel;
  const Job job{.ctx = live,
                .id = id,
                .params = params,
                .prefs = prefs,
                .onProgress = onProgress,
                .registerServerCancel = registerServerCancel,
                .tasks = &tasks};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The record is on disk as soon as this is built, with the job id and lock filled in from
      // the job. The end of the block removes it unless Keep was called.
      PendingCreate pending(job,
                            CreateRecord{.provider = "replicate", .model = "o/m", .promptHash = PromptHash("a cat")});
      const auto stored = journal->ListCreates();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].record.jobID, "job-u");
      EXPECT_TRUE(TaskJournal::IsLockName(stored[0].record.lock));
      EXPECT_EQ(ReadFile(stored[0].path).find("a cat"), std::string::npos);
      // An answered create has no failure, and the test for one must come first because the
      // optional is dereferenced next.
      if (c.failure && PendingCreate::MayHaveStarted(*c.failure, *c.createCtx)) pending.Keep();
    }
    const auto left = journal->ListCreates();
    EXPECT_EQ(left.size(), c.kept ? 1u : 0u);
    // A kept record would otherwise be counted in the next row: "timed out" would find two where
    // it expects one.
    for (const auto& l : left) journal->Remove(l.path);
  }
  // Round trip, and what the reader refuses.
  CreateRecord r{
      .provider = "freepik", .jobID = "j", .engine = "mystic", .createdMillis = 5, .owner = TaskOwner::Self()};
  // Comparing texts covers each field the encoding writes, without comparing them one by one.
  EXPECT_EQ(EncodeCreateRecord(DecodeCreateRecord(EncodeCreateRecord(r)).value()), EncodeCreateRecord(r));
  std::string other = EncodeCreateRecord(r);
  other.replace(other.find("freepik"), 7, "gemini!");
  EXPECT_FALSE(DecodeCreateRecord(other));
  // No prompt gives an empty hash and not the hash of an empty text.
  EXPECT_EQ(PromptHash(""), "");
  EXPECT_EQ(PromptHash("a"), "af63dc4c8601ec8c");  // FNV-1a 64 of "a"
}

TEST(UnknownCreateTest, OnlyThePredictionsOfThatModelPromptAndTimeMatch) {
  const std::int64_t t = 1'800'000'000'000;
  CreateRecord create{
      .provider = "replicate", .model = "o/m", .version = "v1", .promptHash = PromptHash("a cat"), .createdMillis = t};
  struct Case {
    const char* name;
    ReplicateListedPrediction p;
    bool match;
  };
  // Either the model or the version is enough, but the prompt hash must agree too. On time, 9
  // minutes after the record matches, while 5 minutes before and 60 minutes after do not; the
  // exact limits are not fixed here. A time of 0 counts as unknown and does not match.
  const Case cases[] = {
      {"same model, prompt, a second later", {"p1", "o/m", "", PromptHash("a cat"), t + 1000}, true},
      {"by version", {"p2", "other", "v1", PromptHash("a cat"), t + 1000}, true},
      {"after waiting at the gate", {"p3", "o/m", "", PromptHash("a cat"), t + 9 * 60'000}, true},
      {"another prompt", {"p4", "o/m", "", PromptHash("a dog"), t + 1000}, false},
      {"another model", {"p5", "o/n", "v2", PromptHash("a cat"), t + 1000}, false},
      {"long before", {"p6", "o/m", "", PromptHash("a cat"), t - 5 * 60'000}, false},
      {"long after", {"p7", "o/m", "", PromptHash("a cat"), t + 60 * 60'000}, false},
      {"no time", {"p8", "o/m", "", PromptHash("a cat"), 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchUnknownCreate(create, {c.p}).size(), c.match ? 1u : 0u);
  }
}

TEST(UnknownCreateTest, TheListOfRecentPredictionsReads) {
  // The bad id in the middle drops only its own entry, so p2 becomes index 1.
  const auto list = ParseReplicatePredictionList(R"({"next":null,"results":[
      {"id":"p1","model":"o/m","version":"v1","created_at":"2026-12-18T12:00:00.123456Z","input":{"prompt":"a cat"}},
      {"id":"../x","model":"o/m"},
      {"id":"p2","model":"o/m","created_at":"2026-12-18T12:00:01+00:00","input":{"image":"data:..."}}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u) << "an id that could not be settled is left out";
  // Fractions are cut to milliseconds: .123456 s gives 123. The other entry is one whole second
  // later without a fraction, hence 877 more, and its +00:00 reads the same as Z.
  EXPECT_EQ((*list)[0].createdMillis, 1'797'595'200'123);
  EXPECT_EQ((*list)[0].promptHash, PromptHash("a cat"));
  EXPECT_EQ((*list)[1].createdMillis, 1'797'595'201'000);
  EXPECT_EQ((*list)[1].promptHash, "");
  // An object without "results" is an error, not an empty list, so a failed request cannot pass
  // for "no predictions".
  EXPECT_FALSE(ParseReplicatePredictionList(R"({"detail":"Not found."})"));
  // In turn: a space for the T, a thirteenth month, no zone, and no time at all.
  for (std::string_view bad : {"2026-12-18 12:00:00Z", "2026-13-18T12:00:00Z", "2026-12-18T12:00:00", "x"})
    EXPECT_FALSE(ParseReplicateTime(bad)) << bad;
}

TEST(TaskOwnerTest, OnlyTheSameProcessOfTheSameBootIsAlive) {
  EXPECT_TRUE(TaskOwner::Self().Alive());
  TaskOwner reused = TaskOwner::Self();
  // Pids are reused, so the start time has to agree as well.
  reused.startTicks += 1;
  EXPECT_FALSE(reused.Alive()) << "another process with our pid";
  TaskOwner rebooted = TaskOwner::Self();
  rebooted.bootID = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(rebooted.Alive());

  // A child that has exited: a zombie until reaped, then gone; neither is alive.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Read before waitpid, while the child, even as a zombie, still has its process entry.
  const std::optional<std::uint64_t> start = ProcessStartTicks(child);
  // Time for the child to exit. It is not reaped yet, so its pid still exists and a mere check for
  // the pid would call it alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TaskOwner exited{child, start.value_or(0), BootID()};
  EXPECT_FALSE(exited.Alive()) << "zombie";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(exited.Alive()) << "reaped";
}

}  // namespace
}  // namespace sidecar::testing
