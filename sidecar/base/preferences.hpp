// The preferences store: the API keys and the result folder from the desktop application's
// preferences.json, reloaded when the file changes. The file is never written.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sidecar/base/config.hpp"
#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

// The in-memory form of the file.
struct RawPrefs {
  std::string ReplicateApiKey;
  std::string FreepikApiKey;
  std::string GeminiApiKey;
  std::string CustomTempFolder;
  std::optional<bool> UseSidecar;  // nullopt: absent or null
};

// Default path of preferences.json: $HOME/Documents/Tavrin_Orvane/preferences.json.
std::string ResolvePrefsPath();
// Default result folder: $HOME/Documents/Tavrin_Orvane/AiCache.
std::string DefaultAiCacheDir();

// Parses the content of preferences.json (exposed for tests).
Result<RawPrefs> ParsePrefs(std::string_view text);

class PrefsStore {
 public:
  using Listener = std::function<void(APIKeys)>;
  static constexpr std::chrono::seconds kWatchInterval{30};

  // Never fails; runs the first load. `watchInterval` is shorter only in tests.
  explicit PrefsStore(std::string path, std::chrono::milliseconds watchInterval = kWatchInterval);

  APIKeys Keys() const;
  std::string AiCacheDir() const;
  // Polls the file until ctx ends.
  void Watch(const Context& ctx);
  // Adds a listener started (on a task of its own) after a reload that changed the keys.
  void AddListener(Listener fn);

  const std::string& Path() const { return path; }

  // One watch step; public for tests.
  void Reload();

 private:
  Status load();

  // A file's modification time to the nanosecond.
  struct FileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    auto operator<=>(const FileTime&) const = default;
  };

  mutable std::shared_mutex mu;
  const std::string path;
  RawPrefs prefs;
  std::optional<FileTime> modTime;  // none until the first successful load: any file is newer
  std::vector<Listener> onChange;
  const std::chrono::milliseconds watchInterval;
};

// Creates the store and runs its first load.
inline std::unique_ptr<PrefsStore> NewPrefsStore(std::string path) {
  return std::make_unique<PrefsStore>(std::move(path));
}

}  // namespace sidecar
