/*
 * Exercises the preferences code in three layers: parsing JSON text into a RawPrefs, deriving the
 * default paths from HOME, and a PrefsStore that reads a real file in a temporary directory. The
 * store tests set the file's modification time by hand, because Reload decides from that time
 * whether to read the file again. Their usual path is to write the file, build the store, which
 * loads at once, rewrite the file with a later time, call Reload and compare keys, cache folder
 * and captured log records. Watch runs the same check on a timer until its context ends.
 */
#include "sidecar/base/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::TempDir;

// A fixed base makes "earlier" and "later" exact and independent of the clock. The largest
// negative offset used here, -1'000'000'000, still gives a positive time of 700'000'000.
constexpr std::int64_t kBaseTime = 1'700'000'000;  // seconds; the tests set every modification time

// ---- Parsing -------------------------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<RawPrefs> want;  // nullopt: the text must be refused
  // Left empty, it matches whatever message comes back, since every string contains the empty one;
  // such a case still requires that the message is not empty.
  std::string wantError = {};    // part of the error text, when refused
};

// UseSidecar is compared as an optional, so an absent value differs from an explicit false.
bool samePrefs(const RawPrefs& a, const RawPrefs& b) {
  return a.ReplicateApiKey == b.ReplicateApiKey && a.FreepikApiKey == b.FreepikApiKey &&
         a.GeminiApiKey == b.GeminiApiKey && a.CustomTempFolder == b.CustomTempFolder && a.UseSidecar == b.UseSidecar;
}

// Prints an unset UseSidecar as "none", so that a failed comparison shows whether the value was
// false or absent.
std::string show(const RawPrefs& p) {
  return "{" + p.ReplicateApiKey + "|" + p.FreepikApiKey + "|" + p.GeminiApiKey + "|" + p.CustomTempFolder + "|" +
         (p.UseSidecar ? (*p.UseSidecar ? "true" : "false") : "none") + "}";
}

TEST(PrefsParseTest, Table) {
  // 200 nested lists under an unknown member: the parser must get through them and still read the
  // geminiApiKey that follows.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Duplicates are applied in order to one result: "a" then "b" leaves "b". Null differs by type,
  // leaving an earlier text alone but resetting useSidecar to unset. A wrong type refuses the
  // whole document even when a later duplicate is well formed, while unknown members may hold
  // values of whatever type, including the number 1e999, which is beyond the range of a double.
  const ParseCase cases[] = {
      {"all members",
       R"({"replicateApiKey":"r","freepikApiKey":"f","geminiApiKey":"g","customTempFolder":"/c","useSidecar":true})",
       RawPrefs{"r", "f", "g", "/c", true}},
      {"empty object", "{}", RawPrefs{}},
      {"names in any letter case",
       R"({"REPLICATEAPIKEY":"r","FreepikApiKey":"f","geminiapikey":"g","CustomTempFOLDER":"c","USESIDECAR":false})",
       RawPrefs{"r", "f", "g", "c", false}},
      {"kelvin sign and long s fold like k and s",
       "{\"replicateApi\\u212Aey\":\"r\",\"u\xC5\xBF"
       "eSidecar\":true}",
       RawPrefs{"r", "", "", "", true}},
      {"similar names are other members", R"({"replicate_api_key":"x","replicateApiKeys":"y","useSidecar ":1})",
       RawPrefs{}},
      {"last duplicate wins", R"({"replicateApiKey":"a","ReplicateApiKey":"b","geminiApiKey":"x","geminiApiKey":"y"})",
       RawPrefs{"b", "", "y", "", std::nullopt}},
      {"values exactly as stored",
       R"({"geminiApiKey":"  spaced key  ","customTempFolder":"rel/dir","freepikApiKey":"\u00e9\n"})",
       RawPrefs{"", "\xC3\xA9\n", "  spaced key  ", "rel/dir", std::nullopt}},
      {"null leaves members empty", R"({"replicateApiKey":null,"customTempFolder":null,"useSidecar":null})",
       RawPrefs{}},
      {"null after a text keeps the text", R"({"geminiApiKey":"g","geminiApiKey":null})",
       RawPrefs{"", "", "g", "", {}}},
      {"null after a bool clears it", R"({"useSidecar":true,"useSidecar":null})", RawPrefs{}},
      {"other members may hold anything",
       R"({"other":{"replicateApiKey":5,"list":[1,"x",null,{"a":[]}]},"huge":1e999,"n":-0.5,"b":true,"deep":)" + deep +
           R"(,"geminiApiKey":"g"})",
       RawPrefs{"", "", "g", "", std::nullopt}},
      {"white space around the object", " \n\t{\"freepikApiKey\":\"f\"}\r\n ", RawPrefs{"", "f", "", "", {}}},
      {"null document", "null", RawPrefs{}},

      {"number for a key", R"({"replicateApiKey":123})", std::nullopt,
       "cannot unmarshal number into replicateApiKey of type string"},
      {"bool for the folder", R"({"customTempFolder":true})", std::nullopt,
       "cannot unmarshal bool into customTempFolder of type string"},
      {"text for useSidecar", R"({"useSidecar":"yes"})", std::nullopt,
       "cannot unmarshal string into useSidecar of type bool"},
      {"object for a key", R"({"geminiApiKey":{"v":"x"}})", std::nullopt, "cannot unmarshal object into geminiApiKey"},
      {"list for a key", R"({"freepikApiKey":["x"]})", std::nullopt, "cannot unmarshal array into freepikApiKey"},
      {"wrong type in an earlier duplicate", R"({"replicateApiKey":1,"replicateApiKey":"fine"})", std::nullopt,
       "cannot unmarshal number"},
      {"wrong type in any letter case", R"({"GEMINIAPIKEY":1})", std::nullopt, "cannot unmarshal number"},
      {"trailing text", R"({"replicateApiKey":"r"} x)", std::nullopt, ""},
      {"second document", R"({}{})", std::nullopt, ""},
      {"list document", R"([{"replicateApiKey":"r"}])", std::nullopt, "cannot unmarshal array into preferences"},
      {"text document", R"("x")", std::nullopt, "cannot unmarshal string into preferences"},
      {"number document", "5", std::nullopt, "cannot unmarshal number into preferences"},
      {"empty text", "", std::nullopt, ""},
      {"half written", R"({"replicateApiKey":"r)", std::nullopt, ""},
      {"trailing comma", R"({"replicateApiKey":"r",})", std::nullopt, ""},
      {"comment", R"({/* c */"replicateApiKey":"r"})", std::nullopt, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePrefs(c.text);
    if (c.want) {
      // The fatal form ends the test here, because the next line dereferences the result, which
      // holds no value after a refusal.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(samePrefs(*got, *c.want)) << show(*got) << " want " << show(*c.want);
    } else {
      ASSERT_FALSE(got) << show(*got);
      EXPECT_FALSE(got.error().message.empty());
      EXPECT_THAT(got.error().message, HasSubstr(c.wantError));
    }
  }
}

// ---- Keys summary --------------------------------------------------------------------------

TEST(APIKeysTest, PresentTellsWhichKeysAreSetWithoutShowingThem) {
  struct Case {
    APIKeys keys;
    std::string_view want;
  };
  // Only an empty key is missing. A blank or a tab counts as present, in line with the parser,
  // which keeps values exactly as stored.
  const Case cases[] = {
      {{"", "", ""}, "replicate:missing freepik:missing gemini:missing"},
      {{"r8_SECRET", "", "AIzaSECRET"}, "replicate:present freepik:missing gemini:present"},
      {{"", "FPSECRET", ""}, "replicate:missing freepik:present gemini:missing"},
      {{" ", "\t", "present"}, "replicate:present freepik:present gemini:present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = c.keys.Presence();
    EXPECT_EQ(got, c.want);
    // The longer sample keys contain the word SECRET, so one search shows that no part of them
    // with that word reaches the summary.
    EXPECT_THAT(got, ::testing::Not(HasSubstr("SECRET")));
  }
}

// ---- Default paths -------------------------------------------------------------------------

class ScopedHome {
 public:
  // Replaces HOME for the lifetime of the object; nullptr removes the variable, which is a
  // different case from an empty value. The environment belongs to the whole process, so two of
  // these must end in the reverse order of their creation.
  explicit ScopedHome(const char* home) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("HOME")) previous = old;
    if (home != nullptr) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Puts back the state found at construction, including the absence of the variable, so that
  // later tests see the original HOME.
  ~ScopedHome() {
    if (previous) {
      ::setenv("HOME", previous->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at construction; the destructor then unsets it instead of setting
  // an empty text.
  std::optional<std::string> previous;
};

TEST(PrefsPathTest, DefaultsLiveUnderTheHomeDirectory) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string_view prefs;
    std::string_view cache;
  };
  // A trailing slash is not doubled: "/home/u/" and "/home/u" give the same paths, and "/" gives
  // "/Documents/...". With HOME empty or unset the result is a relative path, without a leading
  // slash.
  const Case cases[] = {
      {"/home/u", "/home/u/Documents/Tavrin_Orvane/preferences.json", "/home/u/Documents/Tavrin_Orvane/AiCache"},
      {"/home/u/", "/home/u/Documents/Tavrin_Orvane/preferences.json", "/home/u/Documents/Tavrin_Orvane/AiCache"},
      {"/", "/Documents/Tavrin_Orvane/preferences.json", "/Documents/Tavrin_Orvane/AiCache"},
      {"", "Documents/Tavrin_Orvane/preferences.json", "Documents/Tavrin_Orvane/AiCache"},
      {nullptr, "Documents/Tavrin_Orvane/preferences.json", "Documents/Tavrin_Orvane/AiCache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "<unset>");
    // Must stay alive until both paths have been compared, since its destructor restores the old
    // HOME at the end of the iteration.
    ScopedHome home(c.home);
    EXPECT_EQ(ResolvePrefsPath(), c.prefs);
    EXPECT_EQ(DefaultAiCacheDir(), c.cache);
  }
}

// ---- Store ---------------------------------------------------------------------------------

class PrefsStoreTest : public ::testing::Test {
 protected:
  // Writes the file with the modification time kBaseTime + sec seconds + nsec nanoseconds.
  void writePrefs(std::string_view content, std::int64_t sec, long nsec = 0) {
    // The content goes first: writing stamps the file with the current time, which would overwrite
    // a time set before it.
    dir.Write("preferences.json", content);
    setModTime(sec, nsec);
  }
  void setModTime(std::int64_t sec, long nsec = 0) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const struct timespec times[2] = {{kBaseTime + sec, nsec}, {kBaseTime + sec, nsec}};
    // A fatal failure in a helper returns from the helper alone; the calling test carries on and
    // is still reported as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir;
  // Initialised from dir, so it has to be declared after it: members are built in the order of
  // their declaration.
  const std::string path = (dir / "preferences.json").string();
  // As a fixture member it exists before a test body builds its store, so the records of the
  // initial load are captured too.
  LogCapture logs;
};

// The constructor survives a missing file. It logs one warning and leaves a usable store, whose
// cache folder is already the default.
TEST_F(PrefsStoreTest, MissingFileAtStartLeavesTheStoreEmpty) {
  PrefsStore store(path);
  EXPECT_EQ(store.Keys(), APIKeys{});
  EXPECT_EQ(store.AiCacheDir(), DefaultAiCacheDir());
  const auto warn = logs.WithMessage("prefs: initial load failed (will retry)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("level").as_string(), "WARN");
  // The first "stat: " names the step that failed; the rest is the error of that step with its
  // path. A failed read has the same shape, with "read: " in front.
  EXPECT_EQ(warn[0].at("err").as_string(), "stat: stat " + path + ": no such file or directory");
  EXPECT_EQ(warn[0].at("path").as_string(), path);
}

TEST_F(PrefsStoreTest, LoadLogsWhichKeysAreSetButNotTheKeys) {
  writePrefs(R"({"replicateApiKey":"r8_secret","geminiApiKey":" g "})", 0);
  PrefsStore store(path);
  EXPECT_EQ(store.Keys(), (APIKeys{"r8_secret", "", " g "}));
  const auto loaded = logs.WithMessage("prefs: loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].at("path").as_string(), path);
  EXPECT_EQ(loaded[0].at("keys").as_string(), "replicate:present freepik:missing gemini:present");
  // Looks through every captured line and not just the "loaded" record, since the key could leak
  // through another message.
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("r8_secret")));
}

TEST_F(PrefsStoreTest, FileCreatedAfterStartIsPickedUp) {
  PrefsStore store(path);
  writePrefs(R"({"freepikApiKey":"f"})", -1'000'000'000);  // long before now: still newer than nothing
  store.Reload();
  EXPECT_EQ(store.Keys(), (APIKeys{"", "f", ""}));
  // Going from no keys to one counts as a change, so the first successful load after an empty
  // start is reported as an update.
  EXPECT_EQ(logs.Count("prefs: keys updated"), 1u);
}

TEST_F(PrefsStoreTest, ReloadRequiresAStrictlyLaterModificationTime) {
  writePrefs(R"({"replicateApiKey":"one"})", 10, 500);
  PrefsStore store(path);

  struct Step {
    std::int64_t sec;
    long nsec;
    std::string_view content;
    std::string_view want;
  };
  // The store starts at 10 s and 500 ns. The pair 9 s and 999'999'999 ns is earlier although its
  // nanoseconds are larger, and 11 s and 0 ns is later although they are smaller, so seconds are
  // compared first. After the load at 501 ns that time becomes the new limit, and a second file
  // with the same time is ignored.
  const Step steps[] = {
      {10, 500, R"({"replicateApiKey":"same time"})", "one"},
      {9, 999'999'999, R"({"replicateApiKey":"earlier"})", "one"},
      {10, 501, R"({"replicateApiKey":"one nanosecond later"})", "one nanosecond later"},
      {10, 501, R"({"replicateApiKey":"same again"})", "one nanosecond later"},
      {11, 0, R"({"replicateApiKey":"a second later"})", "a second later"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.content);
    writePrefs(s.content, s.sec, s.nsec);
    store.Reload();
    EXPECT_EQ(store.Keys().Replicate, s.want);
  }
}

// A failed parse must neither change the stored content nor move the remembered modification time;
// otherwise the second Reload in the loop would skip the broken file instead of trying it again.
TEST_F(PrefsStoreTest, BrokenFileKeepsThePreviousContentUntilItIsFixed) {
  writePrefs(R"({"replicateApiKey":"r","customTempFolder":"/cache"})", 0);
  PrefsStore store(path);

  struct Step {
    std::string_view content;
    std::string_view wantErrPrefix;
  };
  const Step broken[] = {
      {R"({"replicateApiKey":"half)", "parse: "},
      {R"({"replicateApiKey":42})", "parse: "},
      {R"({"replicateApiKey":"x"} trailing)", "parse: "},
  };
  // Shared by the loop and the repair after it: the broken files get the offsets 1, 2 and 3, the
  // repaired one gets 4, so each is later than the one before.
  std::int64_t t = 0;
  for (const Step& s : broken) {
    SCOPED_TRACE(s.content);
    // Drops the records of earlier steps, so the counts of one and two below belong to this step.
    logs.Clear();
    writePrefs(s.content, ++t);
    store.Reload();
    // The third broken text holds a complete "x" before its trailing words. The key still being
    // "r" shows that nothing is taken over from a document that fails later on.
    EXPECT_EQ(store.Keys(), (APIKeys{"r", "", ""}));
    EXPECT_EQ(store.AiCacheDir(), "/cache");
    const auto failed = logs.WithMessage("prefs: reload failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(std::string(failed[0].at("err").as_string()), StartsWith(s.wantErrPrefix));
    store.Reload();  // still newer than the last good load: tried again
    EXPECT_EQ(logs.Count("prefs: reload failed"), 2u);
  }

  writePrefs(R"({"replicateApiKey":"fixed"})", ++t);
  store.Reload();
  EXPECT_EQ(store.Keys(), (APIKeys{"fixed", "", ""}));
  EXPECT_EQ(store.AiCacheDir(), DefaultAiCacheDir()) << "a member missing from the new file is empty";
}

TEST_F(PrefsStoreTest, UnreadableOrDeletedFileKeepsThePreviousContent) {
  writePrefs(R"({"geminiApiKey":"g"})", 0);
  PrefsStore store(path);

  fs::remove(path);
  // Removes the record of the initial load, so the empty log below speaks for Reload alone. Unlike
  // at construction, a missing file is passed over silently here.
  logs.Clear();
  store.Reload();
  EXPECT_EQ(store.Keys().Gemini, "g");
  EXPECT_TRUE(logs.Lines().empty()) << "a missing file is not worth a record";

  fs::create_directory(path);  // status works, reading does not
  // The later time is needed for Reload to get past its time check and reach the read that fails.
  setModTime(5);
  store.Reload();
  EXPECT_EQ(store.Keys().Gemini, "g");
  const auto failed = logs.WithMessage("prefs: reload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("err").as_string(), "read: read " + path + ": is a directory");
}

TEST_F(PrefsStoreTest, ListenersRunOnlyWhenTheKeysChange) {
  writePrefs(R"({"replicateApiKey":"r","customTempFolder":"/a"})", 0);
  PrefsStore store(path);

  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<APIKeys> keys;
    std::vector<std::thread::id> threads;
    // True once `n` calls have arrived.
    bool waitFor(std::size_t n) {
      // The predicate is checked before waiting, so a call that arrived earlier is not missed; on
      // timeout the result is false.
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kMaxTestWait, [&] { return keys.size() >= n; });
    }
  };
  // Shared with the listener, which holds its own reference: listeners run on other threads, and
  // one may still be writing here when the test has returned early.
  auto calls = std::make_shared<Calls>();
  store.AddListener([calls](APIKeys k) {
    {
      // The inner block releases the mutex before notify_all, so a woken waiter does not run
      // straight into a lock that is still held.
      std::lock_guard lock(calls->mu);
      calls->keys.push_back(std::move(k));
      calls->threads.push_back(std::this_thread::get_id());
    }
    calls->cv.notify_all();
  });

  // Same content saved again, then only the folder changed: loaded, but the keys did not change.
  writePrefs(R"({"replicateApiKey":"r","customTempFolder":"/a"})", 1);
  store.Reload();
  writePrefs(R"({"replicateApiKey":"r","customTempFolder":"/b","useSidecar":true})", 2);
  store.Reload();
  EXPECT_EQ(store.AiCacheDir(), "/b");
  // The initial load and two reloads. A load is logged whether or not the keys differ; the update
  // record and the listeners depend on the keys alone.
  EXPECT_EQ(logs.Count("prefs: loaded"), 3u);
  EXPECT_EQ(logs.Count("prefs: keys updated"), 0u);

  // The Gemini key set, then removed.
  writePrefs(R"({"replicateApiKey":"r","geminiApiKey":"g"})", 3);
  store.Reload();
  // Waits until the first notification has been recorded before the second change is made.
  ASSERT_TRUE(calls->waitFor(1));
  // Null removes the key here because a load starts from empty values; keeping an earlier text
  // applies to duplicates within one document.
  writePrefs(R"({"replicateApiKey":"r","geminiApiKey":null})", 4);
  store.Reload();

  const auto updated = logs.WithMessage("prefs: keys updated");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0].at("keys").as_string(), "replicate:present freepik:missing gemini:present");
  EXPECT_EQ(updated[1].at("keys").as_string(), "replicate:present freepik:missing gemini:missing");

  ASSERT_TRUE(calls->waitFor(2));
  // Held to the end of the test, as the listener threads write to both vectors under this mutex.
  std::lock_guard lock(calls->mu);
  // Exactly two: a late call caused by one of the two loads with unchanged keys would show up
  // here.
  ASSERT_EQ(calls->keys.size(), 2u);
  EXPECT_THAT(calls->keys, ::testing::UnorderedElementsAre(APIKeys{"r", "", "g"}, APIKeys{"r", "", ""}));
  for (const auto& id : calls->threads) EXPECT_NE(id, std::this_thread::get_id()) << "listeners run on their own";
}

TEST_F(PrefsStoreTest, CacheFolderFallsBackToTheDefaultWhenEmpty) {
  struct Case {
    std::string_view content;
    std::string want;
  };
  // The folder is used as written: blanks are kept and a relative path is not resolved. An empty
  // text, null and an absent member all lead to the default.
  const Case cases[] = {
      {R"({"customTempFolder":"/results"})", "/results"},
      {R"({"customTempFolder":"relative/dir"})", "relative/dir"},
      {R"({"customTempFolder":" /spaced/ "})", " /spaced/ "},
      {R"({"customTempFolder":""})", DefaultAiCacheDir()},
      {R"({"customTempFolder":null})", DefaultAiCacheDir()},
      {R"({})", DefaultAiCacheDir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writePrefs(c.content, 0);
    // A new store per case loads whatever is there, so the files can share one modification time;
    // Reload on a single store would skip all but the first.
    PrefsStore store(path);
    EXPECT_EQ(store.AiCacheDir(), c.want);
  }
}

TEST_F(PrefsStoreTest, WatchWithAnEndedContextReturnsWithoutReading) {
  // Built before the file exists, so keys that appear later can only come from a read by Watch.
  PrefsStore store(path, std::chrono::milliseconds(1));
  writePrefs(R"({"replicateApiKey":"r"})", 0);

  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  // Runs on the test's own thread: a Watch that ignored the ended context would block here.
  store.Watch(ctx);
  EXPECT_EQ(store.Keys(), APIKeys{}) << "the file was read";

  // The same with a deadline that passed one second ago instead of a cancel.
  store.Watch(Context().WithDeadline(Clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(store.Keys(), APIKeys{}) << "the file was read";
}

TEST_F(PrefsStoreTest, WatchPicksUpChangesAndStopsWhenCancelled) {
  PrefsStore store(path, std::chrono::milliseconds(10));
  std::promise<APIKeys> changed;
  auto changedKeys = changed.get_future();
  // A promise takes one value and a second set_value throws, so only the first call is passed on.
  // A once_flag cannot be copied; holding it through a shared_ptr keeps the lambda copyable.
  auto once = std::make_shared<std::once_flag>();
  store.AddListener([&changed, once](APIKeys k) { std::call_once(*once, [&] { changed.set_value(std::move(k)); }); });

  auto [ctx, cancel] = Context::WithCancel();
  // The init capture gives the task its own copy of the context, while the store is shared by
  // reference and must outlive the task.
  auto watching = std::async(std::launch::async, [&store, ctx = ctx] { store.Watch(ctx); });
  writePrefs(R"({"geminiApiKey":"g"})", 0);

  ASSERT_EQ(changedKeys.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_EQ(changedKeys.get(), (APIKeys{"", "", "g"}));
  // Has to come before the end of the test, because the destructor of a future from std::async
  // waits for its task.
  cancel();
  EXPECT_EQ(watching.wait_for(kMaxTestWait), std::future_status::ready) << "Watch did not return after cancel";
}

TEST_F(PrefsStoreTest, WatchWaitsForItsIntervalBeforeTheFirstCheck) {
  PrefsStore store(path, std::chrono::hours(1));
  writePrefs(R"({"geminiApiKey":"g"})", 0);
  auto [ctx, cancel] = Context::WithCancel();
  auto watching = std::async(std::launch::async, [&store, ctx = ctx] { store.Watch(ctx); });
  // A timeout is the expected result: after 50 ms Watch is still waiting for the first tick of its
  // one-hour interval.
  EXPECT_EQ(watching.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  // The cancel must interrupt the wait itself; a Watch that looked at its context only on a tick
  // would return after an hour.
  ASSERT_EQ(watching.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_EQ(store.Keys(), APIKeys{}) << "checked before the first tick";
}

}  // namespace
}  // namespace sidecar
