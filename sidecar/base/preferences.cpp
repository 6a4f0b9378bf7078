/*
 * Turns a JSON settings file into a locked in-memory snapshot and follows later changes by polling
 * the file's modification time. Text goes through ParsePrefs, which drives the streaming
 * PrefsHandler. A load publishes the values and the file time together under `mu`, and only once
 * the whole text was accepted, so a failure leaves the earlier snapshot in use. Readers get
 * copies. Watch calls Reload at intervals, and Reload compares the keys before and after a load to
 * decide whether to start the listeners.
 */
#include "sidecar/base/preferences.hpp"

#include "sidecar/base/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sidecar/base/footprint.hpp"
#include "sidecar/base/json_read.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {

namespace json = boost::json;

// With HOME unset the base is empty and the result is relative to the working directory, such as
// "Documents/Tavrin_Orvane/AiCache". The normalization is purely textual and does not touch the
// disk.
std::string homeRelative(std::string_view name) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr ? home : "";
  return (base / "Documents" / "Tavrin_Orvane" / name).lexically_normal().string();
}

// The preferences members, matched without regard to letter case.
enum class Member { None, Replicate, Freepik, Gemini, CustomTempFolder, UseSidecar };

// A name that FoldKeyName rejects is treated like an unknown member, so its value is skipped
// without an error. "GeminiAPIKey" folds to "geminiapikey" and gives Gemini.
Member memberByName(std::string_view name) {
  char buf[32];  // longer than every member name
  const std::size_t n = FoldKeyName(name, buf, sizeof buf);
  if (n == std::string_view::npos) return Member::None;
  const std::string_view folded(buf, n);
  if (folded == "replicateapikey") return Member::Replicate;
  if (folded == "freepikapikey") return Member::Freepik;
  if (folded == "geminiapikey") return Member::Gemini;
  if (folded == "customtempfolder") return Member::CustomTempFolder;
  if (folded == "usesidecar") return Member::UseSidecar;
  return Member::None;
}

std::string_view memberName(Member m) {
  switch (m) {
    case Member::Replicate: return "replicateApiKey";
    case Member::Freepik: return "freepikApiKey";
    case Member::Gemini: return "geminiApiKey";
    case Member::CustomTempFolder: return "customTempFolder";
    case Member::UseSidecar: return "useSidecar";
    case Member::None: break;
  }
  return "";
}

// Reads the document as a stream of events so that every occurrence of a member counts in order:
// the last one wins, and an occurrence of the wrong type fails the file even when a later one is
// fine. A null leaves a text as it is and clears useSidecar. Members not listed are skipped.
class PrefsHandler {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t value in effect
  // means no limit.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  RawPrefs prefs;
  std::optional<std::string> typeError;  // the first one; the syntax of the rest is still checked

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // `depth` is raised only after the check, so 0 means the document itself and 1 a member's value.
  // In {"a":{"useSidecar":true}} the inner pair arrives at depth 2, where atMembers hides it.
  bool on_object_begin(json::error_code&) {
    if (depth == 0) {
      inObject = true;
    } else {
      memberValue("object");
    }
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  // A top-level array is a type error and leaves inObject false, so its elements, though at depth
  // 1, are not taken for member values.
  bool on_array_begin(json::error_code&) {
    topOrMemberValue("array");
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (atMembers()) key.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a key in pieces, the last of them here, so the name is matched only
  // once it is complete. `key` is emptied for the next one.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (atMembers()) {
      key.append(s.data(), s.size());
      member = memberByName(key);
      key.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (atMembers() && isText(member)) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (atMembers() && isText(member)) {
      text.append(s.data(), s.size());
      textField(member) = std::move(text);
      // A moved-from string has unspecified content, and the next value is appended to `text`, so
      // it must be emptied explicitly.
      text.clear();
      member = Member::None;
      return true;
    }
    topOrMemberValue("string");
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return number(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return number(); }
  bool on_double(double, json::string_view, json::error_code&) { return number(); }

  bool on_bool(bool b, json::error_code&) {
    if (atMembers() && member == Member::UseSidecar) {
      prefs.UseSidecar = b;
      member = Member::None;
      return true;
    }
    topOrMemberValue("bool");
    return true;
  }
  bool on_null(json::error_code&) {
    if (atMembers()) {
      if (member == Member::UseSidecar) prefs.UseSidecar.reset();
      member = Member::None;
    }
    return true;  // a null document leaves everything empty
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static bool isText(Member m) { return m != Member::None && m != Member::UseSidecar; }

  bool atMembers() const { return inObject && depth == 1; }

  // Call only when isText(m) holds: the default branch would hand out CustomTempFolder for None
  // and UseSidecar as well.
  std::string& textField(Member m) {
    switch (m) {
      case Member::Replicate: return prefs.ReplicateApiKey;
      case Member::Freepik: return prefs.FreepikApiKey;
      case Member::Gemini: return prefs.GeminiApiKey;
      default: return prefs.CustomTempFolder;
    }
  }

  bool number() {
    topOrMemberValue("number");
    return true;
  }

  // A value of JSON kind `kind` where the document or a member expects something else.
  void topOrMemberValue(std::string_view kind) {
    if (depth == 0) {
      noteTypeError(StrCat("json: cannot unmarshal ", kind, " into preferences of type object"));
    } else {
      memberValue(kind);
    }
  }

  // Values below the top level and those of unlisted members pass silently. A 5 for useSidecar
  // gives "json: cannot unmarshal number into useSidecar of type bool".
  void memberValue(std::string_view kind) {
    if (!atMembers()) return;
    if (member != Member::None) {
      noteTypeError(StrCat("json: cannot unmarshal ", kind, " into ", memberName(member), " of type ",
                           member == Member::UseSidecar ? "bool" : "string"));
    }
    member = Member::None;
  }

  void noteTypeError(std::string msg) {
    if (!typeError) typeError = std::move(msg);
  }

  std::size_t depth = 0;
  bool inObject = false;  // the document is an object (not null, not another kind)
  Member member = Member::None;
  std::string key;
  std::string text;
};

// Stands in for PrefsStore::FileTime, which is private and so out of reach of a free function.
struct FileStatus {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

Result<FileStatus> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return FileStatus{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::string ResolvePrefsPath() { return homeRelative("preferences.json"); }

std::string DefaultAiCacheDir() { return homeRelative("AiCache"); }

Result<RawPrefs> ParsePrefs(std::string_view text) {
  json::parse_options opts = JsonParseOptions();
  opts.allow_invalid_utf8 = true;  // values are taken byte for byte
  json::basic_parser<PrefsHandler> parser(opts);
  json::error_code ec;
  // `false` says that no more input follows, so a document broken off midway is an error.
  // write_some stops after one complete value, hence the check of the consumed count below.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(ec.message());
  if (used < text.size()) return Fail("extra data after the top-level value");
  PrefsHandler& h = parser.handler();
  // Checked last, so a syntax error or trailing data is reported ahead of a wrong type.
  if (h.typeError) return Fail(*h.typeError);
  return std::move(h.prefs);
}

PrefsStore::PrefsStore(std::string p, std::chrono::milliseconds interval)
    : path(std::move(p)), watchInterval(interval) {
  if (auto loaded = load(); !loaded) {
    log::Warn("prefs: initial load failed (will retry)", {{"err", loaded.error()}, {"path", path}});
  }
}

Status PrefsStore::load() {
  // The time is taken before the content. If the file is rewritten in between, the recorded time
  // is the older one and the next Reload reads it again; the reverse order could miss that write.
  auto status = statFile(path);
  if (!status) return FailWrap("stat", status.error());
  auto content = ReadWholeFile(path);
  if (!content) return FailWrap("read", content.error());
  auto parsed = ParsePrefs(*content);
  if (!parsed) return FailWrap("parse", parsed.error());

  // Copied before `parsed` is moved from, and logged after the lock is released.
  APIKeys keys{parsed->ReplicateApiKey, parsed->FreepikApiKey, parsed->GeminiApiKey};
  {
    std::unique_lock lock(mu);
    prefs = std::move(*parsed);
    modTime = FileTime{status->sec, status->nsec};
  }
  log::Info("prefs: loaded", {{"path", path}, {"keys", keys.Presence()}});
  return {};
}

APIKeys PrefsStore::Keys() const {
  std::shared_lock lock(mu);
  return APIKeys{prefs.ReplicateApiKey, prefs.FreepikApiKey, prefs.GeminiApiKey};
}

std::string PrefsStore::AiCacheDir() const {
  {
    std::shared_lock lock(mu);
    if (!prefs.CustomTempFolder.empty()) return prefs.CustomTempFolder;
  }
  return DefaultAiCacheDir();
}

void PrefsStore::AddListener(Listener fn) {
  std::unique_lock lock(mu);
  onChange.push_back(std::move(fn));
}

// The first Reload comes one interval after the start, since the constructor has already loaded.
// The mutex and condition variable are local because nothing notifies them.
void PrefsStore::Watch(const Context& ctx) {
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  auto next = Clock::now() + watchInterval;
  for (;;) {
    const auto wakeAt = ctx.Deadline() ? std::min(next, *ctx.Deadline()) : next;
    {
      std::unique_lock lock(waitMu);
      // Only the stop token (or the time) ends this wait.
      waitCv.wait_until(lock, ctx.Token(), wakeAt, [] { return false; });
    }
    if (ctx.Done()) return;
    // The wait may have ended at the context's deadline, or early, before a tick is due.
    if (Clock::now() < next) continue;
    Reload();
    next += watchInterval;
    // Ticks that fell due during a slow reload collapse into one, due at once.
    if (const auto now = Clock::now(); next < now) next = now;
  }
}

void PrefsStore::Reload() {
  auto status = statFile(path);
  if (!status) return;  // a missing file keeps what was loaded, without a word
  {
    std::shared_lock lock(mu);
    // Only a strictly newer time goes on, seconds compared before nanoseconds. A failed load
    // leaves modTime alone, so the file is tried again at the next step. The shared lock must end
    // before load() takes the exclusive one, or the thread would block itself.
    if (modTime && !(FileTime{status->sec, status->nsec} > *modTime)) return;
  }

  const APIKeys previous = Keys();
  if (auto loaded = load(); !loaded) {
    log::Warn("prefs: reload failed", {{"err", loaded.error()}});
    return;
  }
  const APIKeys current = Keys();
  // A change of only the folder or useSidecar is stored by now but starts no listener.
  if (current == previous) return;
  log::Info("prefs: keys updated", {{"keys", current.Presence()}});

  std::vector<Listener> listeners;
  {
    std::shared_lock lock(mu);
    // Copied so that no lock is held while the tasks are started, and AddListener is not held up.
    listeners = onChange;
  }
  for (Listener& fn : listeners) {
    // Each task owns its function and its copy of the keys, so neither depends on this call's
    // locals. Exceptions end inside the task, and a failed start does not stop the remaining
    // listeners.
    Status started = StartOwnedThread(kTaskStackBytes, [fn = std::move(fn), keys = current] {
      try {
        fn(keys);
      } catch (const std::exception& e) {
        log::Error("prefs: change listener failed", {{"err", e.what()}});
      } catch (...) {
        log::Error("prefs: change listener failed", {{"err", "unknown exception"}});
      }
    });
    if (!started) log::Error("prefs: change listener not started", {{"err", started.error()}});
  }
}

}  // namespace sidecar
