// The progress a prediction shows: the percentage and excerpt read from its logs, and the stand-in
// percentage of a poll whose logs give none.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace {

constexpr std::size_t kLogsExcerpt = 160;
constexpr std::size_t kLogLinesKept = 3;
constexpr std::int64_t kMaxFallbackPercent = 90;

// Integer scan in the manner of a "%d" conversion: leading white space, an optional sign, decimal digits. Advances `s`
// past what it read.
std::optional<std::int64_t> scanInt(std::string_view& s) {
  std::string_view rest = s;
  const std::string_view trimmed = TrimSpace(rest);
  if (trimmed.empty()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest.data()));
  bool negative = false;
  std::size_t i = 0;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    i = 1;
  }
  const std::size_t digitsStart = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  // Parse with the sign in front so that the most negative value fits.
  std::string text;
  if (negative) text.push_back('-');
  text.append(rest.substr(digitsStart, i - digitsStart));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  s = rest.substr(i);
  return value;
}

// "%d%%": an integer followed at once by a percent sign; the rest of the line does not matter.
std::optional<std::int64_t> scanPercent(std::string_view line) {
  auto n = scanInt(line);
  if (!n || line.empty() || line[0] != '%') return std::nullopt;
  return n;
}

// A double converted toward zero, held inside the 64-bit range.
std::int64_t truncToInt(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// "%d/%d": an integer, a slash at once, and a second integer above 0; gives their ratio in percent.
std::optional<std::int64_t> scanRatio(std::string_view line) {
  auto done = scanInt(line);
  if (!done || line.empty() || line[0] != '/') return std::nullopt;
  line.remove_prefix(1);
  auto total = scanInt(line);
  if (!total || *total <= 0) return std::nullopt;
  return truncToInt(static_cast<double>(*done) / static_cast<double>(*total) * 100);
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

std::int64_t AttemptsPercent(int n, int maxAttempts) {
  const std::int64_t pct = truncToInt(static_cast<double>(n) / static_cast<double>(maxAttempts) * 100);
  return std::min(pct, kMaxFallbackPercent);
}

LogsProgress ParseLogsProgress(std::string_view logs, std::int64_t fallbackPct, std::string_view secret) {
  LogsProgress out;
  out.percent = fallbackPct;
  if (logs.empty()) return out;

  // Only the tail matters; long logs are not split as a whole.
  std::string_view text = TrimSpace(logs);
  std::size_t from = text.size();
  for (std::size_t kept = 0; kept < kLogLinesKept && from != std::string_view::npos; ++kept)
    from = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
  if (from != std::string_view::npos) text.remove_prefix(from + 1);
  const std::vector<std::string_view> lines = splitLines(text);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.excerpt.push_back(' ');
    out.excerpt.append(lines[i]);
  }
  // The oldest line that shows a figure decides.
  for (std::string_view line : lines) {
    if (auto pct = scanPercent(line)) {
      out.percent = *pct;
      break;
    }
    if (auto pct = scanRatio(line)) {
      out.percent = *pct;
      break;
    }
  }
  // The key goes before the cut, so that the cut cannot leave a piece of it; a beginning of the key
  // that the text held without the rest, and that the cut leaves at the end, goes after it.
  if (!secret.empty()) out.excerpt = ScrubSecret(out.excerpt, secret);
  if (out.excerpt.size() > kLogsExcerpt) {
    out.excerpt = TruncateText(out.excerpt, kLogsExcerpt);
    if (!secret.empty()) out.excerpt = ScrubSecret(out.excerpt, secret);
  }
  return out;
}

std::string LastNonEmptyLine(std::string_view logs) {
  const std::vector<std::string_view> lines = splitLines(TrimSpace(logs));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string TruncateText(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return StrCat(s.substr(0, n), "…");
}

}  // namespace sidecar
