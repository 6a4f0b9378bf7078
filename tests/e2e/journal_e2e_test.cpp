// The journal of remote tasks through the built binary, against the fake services: a sidecar killed
// while it polls leaves its task recorded and the next one on the same preferences cancels it; a
// prediction that succeeded while no sidecar ran is downloaded and announced as "recovered";
// records of live owners, half-written records and a service answering 503 are handled as they
// must be; a cancel that hangs at shutdown leaves the record for the next start. No record ever
// holds a key.
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_services.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Keys with characters that the encodings below spell differently.
constexpr std::string_view kReplicateKey = "r8_Secret/Key+1";
constexpr std::string_view kFreepikKey = "fpk-Secret&Key=2";
constexpr std::string_view kGeminiKey = "AIza-Secret<Key>3";

FakeServicesOptions Keys(int polls) {
  return {.replicateKey = std::string(kReplicateKey),
          .freepikKey = std::string(kFreepikKey),
          .geminiKey = std::string(kGeminiKey),
          .replicatePolls = polls,
          .freepikPolls = polls};
}

std::string str(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

std::string PercentEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out.append(buf);
    }
  }
  return out;
}

std::string JsonEscaped(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out.substr(1, out.size() - 2);
}

std::vector<fs::path> Records(const fs::path& tempDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tempDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(TaskJournal::kPrefix) && name.ends_with(TaskJournal::kSuffix)) out.push_back(e.path());
  }
  return out;
}

// Whether the service was asked to cancel this task: the prediction's cancel, or a DELETE of the
// task's URL.
bool CancelSeen(FakeServices& fakes, std::string_view task) {
  for (const FakeRequest& r : fakes.Server().Requests()) {
    if (r.method == "POST" && r.path.ends_with(StrCat("/predictions/", task, "/cancel"))) return true;
    if (r.method == "DELETE" && r.path.ends_with(StrCat("/", task))) return true;
  }
  return false;
}

bool PollSeen(FakeServices& fakes) {
  for (const FakeRequest& r : fakes.Server().Requests())
    if (r.method == "GET" && r.path.find("/files/") == std::string::npos) return true;
  return false;
}

// The process that had our pid, started a tick earlier: gone, though the pid is alive.
TaskOwner ReusedPidOwner() {
  TaskOwner o = TaskOwner::Self();
  o.startTicks += 1;
  return o;
}

std::string ReplicateRecord(std::string_view prediction, std::string_view job, const TaskOwner& owner) {
  TaskRecord r{"replicate", std::string(prediction), std::string(job), "", UnixMillis(), owner};
  return EncodeTaskRecord(r);
}

// A second sidecar on the preferences of `first`.
SidecarOptions OnThePrefsOf(const SidecarProcess& first, std::vector<std::pair<std::string, std::string>> env) {
  return {.prefsJson = std::nullopt,
          .env = std::move(env),
          .extraArgs = {"-prefs-path", first.PrefsPath().string()},
          .passPrefsPath = false};
}

struct KilledCase {
  std::string name;
  std::string provider;
  std::string params;
};

class JournalKillTest : public ::testing::TestWithParam<KilledCase> {};

TEST_P(JournalKillTest, TheNextSidecarCancelsWhatAKilledOneWasPolling) {
  FakeServices fakes(Keys(1'000'000));  // never done
  TempDir cache;
  SidecarProcess first({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  ASSERT_TRUE(first.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(first.Port()));
  client.Send(StrCat(R"({"type":"generate","id":"job-killed","provider":")", GetParam().provider, R"(","params":)",
                     GetParam().params, "}"));
  const fs::path temp = first.Dir() / "temp";
  ASSERT_TRUE(WaitUntil([&] { return Records(temp).size() == 1 && PollSeen(fakes); }));

  // No record holds a key, in any spelling.
  const std::string bytes = ReadFile(Records(temp)[0]);
  for (std::string_view key : {kReplicateKey, kFreepikKey, kGeminiKey}) {
    for (const std::string& form : {std::string(key), Base64Encode(key), PercentEncoded(key), JsonEscaped(key)})
      EXPECT_EQ(bytes.find(form), std::string::npos) << form << " in " << bytes;
  }
  const TaskRecord rec = DecodeTaskRecord(bytes).value();
  EXPECT_EQ(rec.provider, GetParam().provider);
  EXPECT_EQ(rec.jobID, "job-killed");
  std::string task = rec.task.substr(rec.task.rfind('/') + 1);

  first.Signal(SIGKILL);
  first.Wait();
  ASSERT_EQ(Records(temp).size(), 1u) << "a killed sidecar leaves its task recorded";
  EXPECT_FALSE(CancelSeen(fakes, task));

  SidecarProcess next(OnThePrefsOf(first, fakes.Env()));
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(WaitUntil([&] { return CancelSeen(fakes, task) && Records(temp).empty(); }, 5s))
      << "cancel seen: " << CancelSeen(fakes, task) << ", records left: " << Records(temp).size();
  const FakeServicesStats stats = fakes.Stats();
  EXPECT_EQ(stats.predictionsCancelled + stats.freepikTasksCancelled, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, JournalKillTest,
    ::testing::Values(KilledCase{"Replicate", "replicate",
                                 R"({"modelId":"e2e/picture","isOfficialModel":true,"input":{"prompt":"x"}})"},
                      KilledCase{"Mystic", "freepik", R"({"mode":"mystic","prompt":"a lighthouse"})"},
                      KilledCase{"Magnific", "freepik", R"({"imageData":"aGVsbG8=","scale":"2x"})"}),
    [](const auto& p) { return p.param.name; });

TEST(JournalE2eTest, APredictionThatSucceededWhileNoSidecarRanIsDownloadedAndAnnounced) {
  FakeServices fakes(Keys(1));
  TempDir cache;
  const std::string prediction = fakes.AddPrediction(/*succeeded=*/true);
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  p.Dir().Write("temp/sidecar-task-00000000000000a1.json", ReplicateRecord(prediction, "old-job", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());

  // Connected after the sidecar started: it gets the message as one connecting within the minute.
  WsTestClient client;
  ASSERT_TRUE(client.Connect(p.Port()));
  std::optional<json::object> m;
  while ((m = client.ReceiveJson(10s)) && str(*m, "type") != "recovered") {
  }
  ASSERT_TRUE(m) << "no recovered message";
  EXPECT_EQ(str(*m, "id"), "old-job");
  EXPECT_EQ(str(*m, "provider"), "replicate");
  ASSERT_EQ(m->at("paths").as_array().size(), 1u);
  const fs::path saved(std::string(m->at("paths").as_array()[0].as_string()));
  EXPECT_EQ(saved.parent_path(), cache.path());
  EXPECT_TRUE(saved.filename().string().starts_with("ai_result_")) << saved;
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(m->at("fileSizes").as_array()[0].as_int64(), static_cast<std::int64_t>(fs::file_size(saved)));
  EXPECT_FALSE(m->contains("text"));
  EXPECT_FALSE(CancelSeen(fakes, prediction));
  EXPECT_TRUE(WaitUntil([&] { return Records(p.Dir() / "temp").empty(); }, 2s));

  // A second client within the minute gets it as well.
  WsTestClient late;
  ASSERT_TRUE(late.Connect(p.Port()));
  auto again = late.ReceiveJson(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "type"), "recovered");
  EXPECT_EQ(str(*again, "id"), "old-job");
}

TEST(JournalE2eTest, AClientConnectedBeforeTheResultIsFetchedGetsItOnceAsText) {
  FakeServices fakes(Keys(1));
  const std::string prediction = fakes.AddPrediction(/*succeeded=*/true, "e2e/captioner");
  fakes.FailPolls(1);  // the first pass is kept; the next one, after the client connected, succeeds
  std::vector<std::pair<std::string, std::string>> env = fakes.Env();
  env.emplace_back("ORVANE_TEST_JOURNAL_RETRY_MS", "1000");
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = env});
  // A captioning model answers text.
  p.Dir().Write("temp/sidecar-task-00000000000000a2.json", ReplicateRecord(prediction, "old-text", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(p.Port()));
  ASSERT_TRUE(WaitUntil([&] { return fakes.Stats().pollsFailed == 1; }));

  auto m = client.ReceiveJson(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(str(*m, "type"), "recovered");
  EXPECT_EQ(str(*m, "id"), "old-text");
  EXPECT_EQ(str(*m, "text"), "A lighthouse on a rocky shore at dusk, warm light over a calm sea.");
  EXPECT_FALSE(m->contains("paths"));
  EXPECT_FALSE(client.ReceiveJson(500ms)) << "sent twice";
}

TEST(JournalE2eTest, LiveOwnersAndHalfWrittenRecordsAreLeftAloneUnreadableOnesDropped) {
  FakeServices fakes(Keys(1));
  const std::string alive = fakes.AddPrediction(false);
  const std::string half = fakes.AddPrediction(false);
  const std::string control = fakes.AddPrediction(false);
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = fakes.Env()});
  const fs::path temp = p.Dir() / "temp";
  // Owned by this test process, which runs.
  const fs::path aliveRecord =
      p.Dir().Write("temp/sidecar-task-00000000000000a1.json", ReplicateRecord(alive, "a", TaskOwner::Self()));
  // A crash between create and rename: the temporary file of a whole record, and of half of one;
  // the one older than a minute is cleaned.
  const std::string halfText = ReplicateRecord(half, "h", ReusedPidOwner());
  const fs::path freshTemp = p.Dir().Write("temp/sidecar-task-00000000000000b2.json.4242.tmp", halfText);
  const fs::path oldTemp =
      p.Dir().Write("temp/sidecar-task-00000000000000b3.json.4242.tmp", halfText.substr(0, halfText.size() / 2));
  fs::last_write_time(oldTemp, fs::file_time_type::clock::now() - 10min);
  const fs::path garbage = p.Dir().Write("temp/sidecar-task-00000000000000c4.json", "{\"provider\":\"repl");
  const fs::path hostile = p.Dir().Write("temp/sidecar-task-00000000000000c5.json",
                                         ReplicateRecord("../../models/x/predictions", "x", ReusedPidOwner()));
  // Settled, so that the test knows the pass ran.
  p.Dir().Write("temp/sidecar-task-00000000000000d5.json", ReplicateRecord(control, "c", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());

  ASSERT_TRUE(WaitUntil([&] { return CancelSeen(fakes, control); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(garbage) && !fs::exists(hostile) && !fs::exists(oldTemp); }, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(CancelSeen(fakes, alive));
  EXPECT_FALSE(CancelSeen(fakes, half));
  EXPECT_TRUE(fs::exists(aliveRecord));
  EXPECT_TRUE(fs::exists(freshTemp));
  EXPECT_EQ(Records(temp), std::vector<fs::path>{aliveRecord});
  for (const FakeRequest& r : fakes.Server().Requests())
    EXPECT_EQ(r.path.find("models"), std::string::npos) << "a record's task reached a URL: " << r.path;
}

// An owner in another pid namespace: its pid names no process here, but it holds its lock. Its
// record is left alone while it runs, and settled as soon as it ends, not at the next start.
TEST(JournalE2eTest, AnOwnerIsAliveWhileItHoldsItsLockAndSettledOnceItLetsGo) {
  FakeServices fakes(Keys(1));
  const std::string prediction = fakes.AddPrediction(false);
  const std::string control = fakes.AddPrediction(false);
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = fakes.Env()});
  const std::string lockName = "sidecar-owner-00000000000000f1.lock";
  p.Dir().Write("temp/.keep", "");
  std::optional<FileLock> held = FileLock::TryTake((p.Dir() / "temp" / lockName).string(), true).value();
  ASSERT_TRUE(held);
  TaskRecord r{"replicate", prediction, "job-elsewhere", "", UnixMillis(), ReusedPidOwner(), lockName};
  const fs::path record = p.Dir().Write("temp/sidecar-task-00000000000000f2.json", EncodeTaskRecord(r));
  // Settled, so that the test knows the first pass ran.
  p.Dir().Write("temp/sidecar-task-00000000000000f3.json", ReplicateRecord(control, "c", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());

  ASSERT_TRUE(WaitUntil([&] { return CancelSeen(fakes, control); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(CancelSeen(fakes, prediction)) << "a live owner's task was cancelled";
  EXPECT_TRUE(fs::exists(record));

  held.reset();  // the owner ends
  EXPECT_TRUE(WaitUntil([&] { return CancelSeen(fakes, prediction) && !fs::exists(record); }, 5s));
  // Its lock file goes with its last record.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(p.Dir() / "temp" / lockName); }, 2s));
}

TEST(JournalE2eTest, AServiceAnswering5xxKeepsTheRecordForTheNextTry) {
  FakeServices fakes(Keys(1));
  const std::string prediction = fakes.AddPrediction(false);
  fakes.FailPolls(2);
  std::vector<std::pair<std::string, std::string>> env = fakes.Env();
  env.emplace_back("ORVANE_TEST_JOURNAL_RETRY_MS", "400");
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = env});
  const fs::path record =
      p.Dir().Write("temp/sidecar-task-00000000000000e1.json", ReplicateRecord(prediction, "j", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());

  ASSERT_TRUE(WaitUntil([&] { return fakes.Stats().pollsFailed >= 1; }));
  EXPECT_TRUE(fs::exists(record)) << "dropped after a 503";
  EXPECT_FALSE(CancelSeen(fakes, prediction));
  // Once the service answers, the retry settles it.
  EXPECT_TRUE(WaitUntil([&] { return CancelSeen(fakes, prediction) && !fs::exists(record); }));
  EXPECT_EQ(fakes.Stats().pollsFailed, 2);
}

TEST(JournalE2eTest, ACancelHangingAtShutdownLeavesTheRecordAndTheNextStartSendsIt) {
  FakeServices fakes(Keys(1'000'000));
  fakes.HoldCancels(1);
  SidecarProcess first({.prefsJson = fakes.PreferencesJson(), .env = fakes.Env()});
  ASSERT_TRUE(first.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(first.Port()));
  client.Send(
      R"({"type":"generate","id":"job-h","provider":"replicate","params":{"modelId":"e2e/picture","isOfficialModel":true,"input":{}}})");
  const fs::path temp = first.Dir() / "temp";
  ASSERT_TRUE(WaitUntil([&] { return Records(temp).size() == 1 && PollSeen(fakes); }));
  const std::string task = DecodeTaskRecord(ReadFile(Records(temp)[0])).value().task;

  client.Send(R"({"type":"cancel","id":"job-h"})");
  auto closing = client.ReceiveClosing("job-h");
  ASSERT_TRUE(closing);
  EXPECT_EQ(str(*closing, "type"), "cancelled");
  ASSERT_TRUE(WaitUntil([&] { return fakes.Stats().cancelsHeld == 1; }));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0);
  ASSERT_EQ(Records(temp).size(), 1u) << "an unconfirmed cancel must leave the task recorded";

  SidecarProcess next(OnThePrefsOf(first, fakes.Env()));
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(WaitUntil([&] { return fakes.Stats().predictionsCancelled == 1 && Records(temp).empty(); }, 5s));
  EXPECT_TRUE(CancelSeen(fakes, task));
}

// A cancel while the create is unanswered: the service may start the task anyway, and only the
// create's answer names it. The job answers "cancelled" at once; the create finishes, and its task
// is recorded and cancelled at the service.
TEST_P(JournalKillTest, ACancelDuringTheCreateStillCancelsTheTaskTheServiceStarted) {
  FakeServicesOptions opts = Keys(1'000'000);
  opts.createGate = std::make_shared<FakeGate>();
  FakeServices fakes(opts);
  TempDir cache;
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  ASSERT_TRUE(p.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(p.Port()));
  client.Send(StrCat(R"({"type":"generate","id":"job-c","provider":")", GetParam().provider, R"(","params":)",
                     GetParam().params, "}"));
  ASSERT_TRUE(WaitUntil([&] {
    const FakeServicesStats s = fakes.Stats();
    return s.predictionsCreated + s.freepikTasksCreated == 1;
  }));
  client.Send(R"({"type":"cancel","id":"job-c"})");
  auto closing = client.ReceiveClosing("job-c");
  ASSERT_TRUE(closing);
  EXPECT_EQ(str(*closing, "type"), "cancelled");
  EXPECT_FALSE(opts.createGate->IsOpen()) << "answered before the create was";

  opts.createGate->Open();
  EXPECT_TRUE(WaitUntil([&] {
    const FakeServicesStats s = fakes.Stats();
    return s.predictionsCancelled + s.freepikTasksCancelled == 1 && Records(p.Dir() / "temp").empty();
  })) << "the task the service started was never cancelled";
  // Nothing more about the job once it closed.
  client.Send(R"({"type":"ping"})");
  EXPECT_EQ(client.Receive(), R"({"type":"pong"})");
}

std::vector<fs::path> CreateRecords(const fs::path& tempDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tempDir, ec))
    if (e.path().filename().string().starts_with(TaskJournal::kCreatePrefix)) out.push_back(e.path());
  return out;
}

// A sidecar killed while a create waits for its answer leaves a record of the create, and the next
// start looks for what it may have started: the one Replicate prediction of that model and prompt
// is found among the recent ones and cancelled; a Freepik task cannot be looked up and is logged as
// a possible orphan. Either way the record goes.
TEST_P(JournalKillTest, ACreateWithoutAnAnswerIsLookedForByTheNextStart) {
  FakeServicesOptions opts = Keys(1'000'000);
  opts.createGate = std::make_shared<FakeGate>();
  FakeServices fakes(opts);
  TempDir cache;
  SidecarProcess first({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  ASSERT_TRUE(first.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(first.Port()));
  client.Send(StrCat(R"({"type":"generate","id":"job-u","provider":")", GetParam().provider, R"(","params":)",
                     GetParam().params, "}"));
  ASSERT_TRUE(WaitUntil([&] {
    const FakeServicesStats s = fakes.Stats();
    return s.predictionsCreated + s.freepikTasksCreated == 1;
  }));
  const fs::path temp = first.Dir() / "temp";
  ASSERT_EQ(CreateRecords(temp).size(), 1u);
  const CreateRecord rec = DecodeCreateRecord(ReadFile(CreateRecords(temp)[0])).value();
  EXPECT_EQ(rec.jobID, "job-u");
  EXPECT_EQ(rec.provider, GetParam().provider);
  first.Signal(SIGKILL);
  first.Wait();
  EXPECT_TRUE(Records(temp).empty()) << "no answer, no task record";

  SidecarProcess next(OnThePrefsOf(first, fakes.Env()));
  ASSERT_TRUE(next.Start());
  ASSERT_TRUE(WaitUntil([&] { return CreateRecords(temp).empty(); }, 5s));
  const FakeServicesStats stats = fakes.Stats();
  if (GetParam().provider == "replicate") {
    EXPECT_EQ(stats.predictionLists, 1);
    EXPECT_EQ(stats.predictionsCancelled, 1) << "the prediction the create started was not found";
  } else {
    EXPECT_EQ(stats.freepikTasksCancelled, 0);
    EXPECT_TRUE(WaitUntil([&] {
      return next.Stderr().find("may have started a task nobody follows") != std::string::npos;
    })) << next.Stderr();
  }
  opts.createGate->Open();
}

// A result is the application's only once it reached its socket: a shutdown in the middle of the
// download leaves the finished task recorded, and the next start fetches and announces it.
TEST_P(JournalKillTest, AResultCutShortByAShutdownIsRecoveredByTheNextStart) {
  FakeServices fakes(Keys(0));
  fakes.HoldDownloads(1);
  TempDir cache;
  auto env = fakes.Env();
  env.emplace_back("ORVANE_SIDECAR_LOG_LEVEL", "debug");
  SidecarProcess first({.prefsJson = fakes.PreferencesJson(cache.str()), .env = env});
  ASSERT_TRUE(first.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(first.Port()));
  client.Send(StrCat(R"({"type":"generate","id":"job-cut","provider":")", GetParam().provider, R"(","params":)",
                     GetParam().params, "}"));
  ASSERT_TRUE(WaitUntil([&] { return fakes.Stats().downloadsHeld == 1; }));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s), 0);
  const fs::path temp = first.Dir() / "temp";
  ASSERT_EQ(Records(temp).size(), 1u) << "the undelivered result's task must stay recorded\n"
                                      << ReadFile(first.LogPath());

  SidecarProcess next(OnThePrefsOf(first, fakes.Env()));
  ASSERT_TRUE(next.Start());
  WsTestClient app;
  ASSERT_TRUE(app.Connect(next.Port()));
  std::optional<json::object> recovered;
  while (auto m = app.ReceiveJson(10s)) {
    if (str(*m, "type") == "recovered") {
      recovered = std::move(*m);
      break;
    }
  }
  ASSERT_TRUE(recovered) << "no recovered message";
  EXPECT_EQ(str(*recovered, "id"), "job-cut");
  EXPECT_EQ(recovered->at("paths").as_array().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Records(temp).empty(); }));
}

TEST(JournalE2eTest, ShutdownEndsSettlingAtOnceAndAnUnconfirmedCancelStaysRecorded) {
  FakeServices fakes(Keys(1));
  const std::string prediction = fakes.AddPrediction(false);
  fakes.HoldCancels(1);
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = fakes.Env()});
  const fs::path record =
      p.Dir().Write("temp/sidecar-task-00000000000000f2.json", ReplicateRecord(prediction, "j", ReusedPidOwner()));
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(WaitUntil([&] { return fakes.Stats().cancelsHeld == 1; }));

  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  // Not the cancel's own 10 s: the settler's exchange ends with the shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(fs::exists(record));
}

TEST(JournalE2eTest, ACancelledJobLeavesNoRecord) {
  FakeServices fakes(Keys(1'000'000));
  SidecarProcess p({.prefsJson = fakes.PreferencesJson(), .env = fakes.Env()});
  ASSERT_TRUE(p.Start());
  WsTestClient client;
  ASSERT_TRUE(client.Connect(p.Port()));
  client.Send(R"({"type":"generate","id":"job-c","provider":"freepik","params":{"mode":"mystic","prompt":"p"}})");
  const fs::path temp = p.Dir() / "temp";
  ASSERT_TRUE(WaitUntil([&] { return Records(temp).size() == 1 && PollSeen(fakes); }));
  client.Send(R"({"type":"cancel","id":"job-c"})");
  auto closing = client.ReceiveClosing("job-c");
  ASSERT_TRUE(closing);
  EXPECT_EQ(str(*closing, "type"), "cancelled");
  EXPECT_TRUE(WaitUntil([&] { return Records(temp).empty(); }, 5s));
  EXPECT_EQ(fakes.Stats().freepikTasksCancelled, 1);
}

}  // namespace
}  // namespace sidecar::testing
