/*
 * Reads and parses the preferences file once, then looks up the key for each job in turn and
 * returns the first problem as an error. An empty job list still needs a file that exists and
 * parses.
 */
#include "client/prefs_check.hpp"

#include <algorithm>
#include <string_view>

#include <boost/json/stream_parser.hpp>

#include "sidecar/base/os.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"

namespace orvane::client {
namespace {

using sidecar::Fail;
using sidecar::StrCat;

// Line and column (both from 1) of a byte offset.
std::string position(std::string_view text, std::size_t offset) {
  // The column below is computed from the offset itself, so one past the end would count
  // characters that do not exist.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return StrCat("line ", line, ", column ", column);
}

}  // namespace

sidecar::Result<void> CheckPreferences(const std::string& given, const std::vector<JobRequest>& jobs) {
  const std::string path = given.empty() ? sidecar::ResolvePrefsPath() : given;
  auto text = sidecar::ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(sidecar::ErrorKind::NotFound))
      return Fail(StrCat("preferences file ", path,
                         " does not exist (name the desktop application's preferences.json with --prefs-path)"));
    return Fail(StrCat("preferences file ", path, ": ", text.error().message));
  }
  auto prefs = sidecar::ParsePrefs(*text);
  if (!prefs) {
    // The sidecar's parser says what is wrong; a syntax error is located for the user.
    boost::json::stream_parser syntax;
    boost::system::error_code ec;
    const std::size_t used = syntax.write_some(*text, ec);
    // Text that stops midway gives no error until finish, and is then located at its end.
    // Characters after a complete value raise none here, so that case gets the parser's own
    // message below.
    if (!ec) syntax.finish(ec);
    if (ec)
      return Fail(
          StrCat("preferences file ", path, " is not valid JSON at ", position(*text, used), ": ", ec.message()));
    return Fail(StrCat("preferences file ", path, " is broken: ", prefs.error().message));
  }
  for (const JobRequest& job : jobs) {
    // Any provider other than these two is checked against the Gemini key. The pointer refers into
    // prefs, so no key is copied.
    const auto [member, key] = job.provider == "replicate" ? std::pair{"replicateApiKey", &prefs->ReplicateApiKey}
                               : job.provider == "freepik" ? std::pair{"freepikApiKey", &prefs->FreepikApiKey}
                                                           : std::pair{"geminiApiKey", &prefs->GeminiApiKey};
    if (key->empty())
      return Fail(StrCat("preferences file ", path, " has no ", member, " for the ", job.provider, " job: add \"",
                         member, "\": \"<your key>\""));
  }
  return {};
}

}  // namespace orvane::client
