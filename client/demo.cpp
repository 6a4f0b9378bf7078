/*
 * Sets up a throwaway folder and local fake services, then either serves them until a stop signal
 * or drives a real sidecar against them. RunDemo starts the sidecar as a child with the services'
 * settings in its environment, and one session carries up to three runs: the side-by-side jobs, a
 * cancelled one, a refused one. A later run starts only if the earlier ones were neither stopped
 * nor lost. The outcomes are judged together after the sidecar has stopped. Folder removal hangs
 * on a destructor, so both functions return a status and leave ending by signal to the caller.
 */
#include "client/demo.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/errno_text.hpp"
#include "client/session.hpp"
#include "client/sidecar_child.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/png.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace orvane::client {
namespace {

namespace json = boost::json;
using sidecar::StrCat;
namespace fs = std::filesystem;

// A file that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false.
bool writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Builds the request directly, without BuildJob and its checks, so the params given must already
// hold what the provider needs: a modelId for Replicate, a picture for Gemini and Magnific, a
// prompt for Mystic.
JobRun job(std::string label, std::string provider, json::object params,
           std::optional<std::string> image = std::nullopt) {
  return JobRun{.request = JobRequest{.provider = std::move(provider),
                                      .params = std::move(params),
                                      .imageFile = std::move(image),
                                      .label = std::move(label)}};
}

// The demo folder, made under the temporary folder; empty (with the reason told) when it cannot be.
fs::path makeDemoFolder() {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "orvane-demo-XXXXXX").string();
  // mkdtemp replaces the six X's inside tmpl itself, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "orvane-client: cannot create the demo folder: %s\n", ErrnoText(errno).c_str());
    return {};
  }
  return tmpl;
}

// Removes the demo folder on every way out (a failed start, Ctrl-C) unless --keep asks for it.
struct RemoveUnlessKept {
  // A reference, not a copy: the path must outlive this object, so callers declare it first.
  const fs::path& dir;
  bool keep;
  ~RemoveUnlessKept() {
    // The error_code form of remove_all reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    if (!keep) fs::remove_all(dir, ignored);
  }
};

}  // namespace

int ServeDemo(const ClientOptions& opts) {
  // Ctrl-C and SIGTERM are awaited here rather than handled: blocked before the services start
  // their threads, which inherit the mask, so that only sigwait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const fs::path dir = makeDemoFolder();
  if (dir.empty()) return kExitNoSidecar;
  // Declared before the services, so it is destroyed after them and the folder outlasts them.
  const RemoveUnlessKept cleanup{dir, opts.keepDemo};
  const fs::path prefs = dir / "preferences.json";
  const fs::path input = dir / "input.png";
  const fs::path results = dir / "AiCache";
  sidecar::testing::FakeServices fakes({.replicatePolls = 1, .freepikPolls = 1});
  if (!writeFile(prefs, fakes.PreferencesJson(results.string())) ||
      !writeFile(input, sidecar::testing::MakePng(160, 90, {40, 60, 140}, {240, 170, 80}))) {
    std::fprintf(stderr, "orvane-client: cannot write into the demo folder %s\n", dir.c_str());
    return kExitNoSidecar;
  }
  // Lines a shell takes as they are: pasted whole, the exports set and the rest are comments.
  std::printf("# Fake Replicate, Freepik and Gemini services on 127.0.0.1. In another shell:\n");
  for (const auto& [name, value] : fakes.Env()) std::printf("export %s=%s\n", name.c_str(), value.c_str());
  std::printf("# Preferences with demo keys: %s (results in %s)\n", prefs.c_str(), results.c_str());
  std::printf("# A first job of your own, on a picture of the demo's:\n");
  std::printf("#   orvane-client --prefs-path %s generate gemini --image %s --prompt \"make it night time\"\n",
              prefs.c_str(), input.c_str());
  std::printf("# Serving until Ctrl-C; the folder %s is then %s.\n", dir.c_str(),
              opts.keepDemo ? "kept" : "removed (--keep keeps it)");
  // Into a pipe or a file, stdout is buffered in blocks; without this flush a reader would not see
  // the exports while the wait below lasts.
  std::fflush(stdout);
  int sig = 0;
  // sigwait returns non-zero on an error, without having taken a signal, so the wait starts again.
  while (::sigwait(&stops, &sig) != 0) {
  }
  // Only SIGINT and SIGTERM are in the set, so whatever is not SIGTERM is Ctrl-C.
  return sig == SIGTERM ? kExitTerminated : kExitCancelled;
}

int RunDemo(const ClientOptions& opts) {
  const Screen screen = DetectScreen(opts.output);
  std::error_code ec;
  const fs::path dir = makeDemoFolder();
  if (dir.empty()) return kExitNoSidecar;
  // The services, the child and the session are all declared later and so destroyed earlier: the
  // folder is removed only once they are gone, on the early returns too.
  const RemoveUnlessKept cleanup{dir, opts.keepDemo};
  const fs::path prefs = dir / "preferences.json";
  const fs::path input = dir / "input.png";

  // The first create the services see is refused once with a 429: its job waits as asked and goes on.
  sidecar::testing::FakeServices fakes({.replicatePolls = 1, .freepikPolls = 1, .refusedCreates = 1});
  const fs::path results = dir / "AiCache";
  writeFile(prefs, fakes.PreferencesJson(results.string()));
  writeFile(input, sidecar::testing::MakePng(160, 90, {40, 60, 140}, {240, 170, 80}));

  ProgressView view(stdout, screen.terminal, screen.width, stderr, screen.colorErrors, screen.height);
  // Null with --json, which also tells the session below to write raw messages to stdout instead
  // of drawing.
  ProgressView* shown = screen.json ? nullptr : &view;
  // With --json, standard output carries only the messages; the notes go to standard error.
  auto note = [&](const std::string& line) {
    if (shown != nullptr)
      shown->Note(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  };
  note(StrCat("Demo: fake Replicate, Freepik and Gemini services at ", fakes.Server().BaseURL(),
              ", a sidecar with demo keys in ", dir.string()));

  // Both branches of the conditional must have one type, so the given path is wrapped in a Result
  // like the one the default lookup returns.
  auto program = opts.sidecarPath.empty() ? DefaultSidecarPath() : sidecar::Result<std::string>(opts.sidecarPath);
  if (!program) {
    std::fprintf(stderr, "orvane-client: %s\n", program.error().message.c_str());
    return kExitNoSidecar;
  }
  SidecarLaunch launch{.program = std::move(*program), .args = {"-prefs-path", prefs.string()}, .env = fakes.Env()};
  auto child = SidecarChild::Start(launch);
  if (!child) {
    std::fprintf(stderr, "orvane-client: %s\n", child.error().message.c_str());
    return kExitNoSidecar;
  }
  // Holds a pointer to the view, so it must be declared after it, to be destroyed first.
  Session session(shown, screen.json ? stdout : nullptr);
  if (auto connected = session.Connect((*child)->Port(), (*child)->Token()); !connected) {
    std::fprintf(stderr, "orvane-client: %s\n", connected.error().message.c_str());
    return kExitNoSidecar;
  }

  const std::string picture = input.string();
  std::vector<JobRun> sideBySide;
  sideBySide.push_back(job("Replicate file", "replicate",
                           {{"modelId", "demo/pixel-diffusion"},
                            {"isOfficialModel", true},
                            {"input", json::object{{"prompt", "a lighthouse at dusk"}, {"num_outputs", 2}}}}));
  // The input's image member holds only the placeholder; the file itself travels as the last
  // argument.
  sideBySide.push_back(
      job("Replicate text", "replicate",
          {{"modelId", "demo/llm-captioner"},
           {"isOfficialModel", true},
           {"input", json::object{{"image", kReplicateImageSentinel}, {"prompt", "Describe this picture"}}}},
          picture));
  // No mode is given: a Freepik job counts as Mystic only if its mode is mystic or its model name
  // contains that word, so this one is Magnific.
  sideBySide.push_back(job("Magnific", "freepik", {{"scale", "4x"}}, picture));
  sideBySide.push_back(
      job("Mystic", "freepik", {{"mode", "mystic"}, {"prompt", "a lighthouse at dusk"}, {"aspectRatio", "16:9"}}));
  sideBySide.push_back(
      job("Gemini image", "gemini", {{"prompt", "make it night time"}, {"aspectRatio", "16:9"}}, picture));
  sideBySide.push_back(job("Gemini text", "gemini", {{"mode", "text"}}, picture));
  note("One of these jobs meets a rate limit (429) once: it waits as the service asks, then goes on.");
  // Counted before the vector is moved into Run: six jobs here, compared with the number of
  // endings at the end.
  const std::size_t first = sideBySide.size();
  RunOutcome one = session.Run(std::move(sideBySide));

  RunOutcome two;
  if (!one.interrupted && !one.quit && one.lost.empty()) {
    note("Next: a job cancelled half-way.");
    JobRun slow = job("Cancelled", "replicate",
                      {{"modelId", "demo/slow-diffusion"},
                       {"isOfficialModel", true},
                       {"input", json::object{{"prompt", "never mind"}}}});
    slow.cancelWhenProcessing = true;
    std::vector<JobRun> cancelled;
    cancelled.push_back(std::move(slow));
    two = session.Run(std::move(cancelled));
  }
  // A refusal by the safety filter is an outcome the demo means: it shows the code and the reason.
  RunOutcome refused;
  const auto carriedOn = [](const RunOutcome& o) { return !o.interrupted && !o.quit && o.lost.empty(); };
  // The first run is tested again because, if it broke off, the second was skipped and its default
  // outcome tells nothing of that.
  if (carriedOn(one) && carriedOn(two)) {
    note("Next: a picture Gemini's safety filter refuses.");
    std::vector<JobRun> blocked;
    blocked.push_back(
        job("Refused", "gemini", {{"prompt", "a gory battle scene [finishReason=IMAGE_SAFETY]"}}, picture));
    refused = session.Run(std::move(blocked));
  }
  // The session closes before its sidecar stops, and the records are searched only after that,
  // when the child can no longer change them.
  session.Close();
  (*child)->Stop();

  // Every remote task of the demo has ended at the services, the cancelled one included (its cancel
  // was confirmed): the sidecar must have left none recorded for a later start to settle.
  bool recordsLeft = false;
  // With an error_code, a missing temp folder gives an empty iteration instead of an exception,
  // which counts as no records left.
  for (const auto& e : fs::directory_iterator(dir / "temp", ec))
    recordsLeft = recordsLeft || e.path().filename().string().starts_with(sidecar::TaskJournal::kPrefix);
  if (recordsLeft) std::fprintf(stderr, "orvane-client: the demo left remote tasks recorded\n");
  // The earliest run that saw a signal decides; 0 means none did, and the status then falls to
  // kExitCancelled.
  const int stoppedBy = one.signal != 0 ? one.signal : two.signal != 0 ? two.signal : refused.signal;
  const int stopped = stoppedBy == SIGTERM ? kExitTerminated : kExitCancelled;
  // A quit returns at once, without the closing note; an interrupted run prints the note first and
  // returns the same status.
  if (one.quit || two.quit || refused.quit) return stopped;
  note(opts.keepDemo ? StrCat("Results: ", results.string(), " (kept; delete ", dir.string(), " when done)")
                     : std::string("Done; the demo folder is removed (--keep keeps it and its results)."));
  if (one.interrupted || two.interrupted || refused.interrupted) return stopped;
  const std::string lost = !one.lost.empty() ? one.lost : !two.lost.empty() ? two.lost : refused.lost;
  if (!lost.empty()) {
    std::fprintf(stderr, "orvane-client: %s\n", lost.c_str());
    return kExitJobFailed;
  }
  // The count guards the loop below, which would accept an empty or short list: five endings, all
  // "result", still fail against six. The second run must have exactly one ending, "cancelled".
  bool ok = one.endings.size() == first && two.endings == std::vector<std::string>{"cancelled"} && !recordsLeft;
  // Judged by its code rather than its ending, so a failure for another reason does not pass as
  // the refusal.
  ok = ok && refused.codes == std::vector<std::string>{"content_blocked"};
  for (const std::string& e : one.endings) ok = ok && e == "result";
  if (!ok) std::fprintf(stderr, "orvane-client: the demo did not end as expected\n");
  return ok ? kExitOk : kExitJobFailed;
}

}  // namespace orvane::client
