#include "sidecar/providers/images.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "sidecar/base/os.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

// ---- Base64 ----
//
// Table driven: encoding turns 12 input bits into two output characters with one lookup; decoding
// maps each character to its 6 bits already shifted into place, with a marker bit for anything
// outside the alphabet, so a group of four valid characters costs four lookups, three ORs and one
// test. Groups that are not four plain alphabet characters (line breaks, padding, errors) go
// through a careful per-character path.

namespace {

// The word-at-a-time loads and stores below assume little-endian byte order (x86-64).
static_assert(std::endian::native == std::endian::little);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12-bit value, first character in the low byte.
constexpr std::array<std::uint16_t, 4096> makePairTable() {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    const auto hi = static_cast<std::uint8_t>(kAlphabet[v >> 6]);
    const auto lo = static_cast<std::uint8_t>(kAlphabet[v & 63]);
    t[v] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  return t;
}
constexpr auto kEncodePairs = makePairTable();

constexpr std::uint32_t kBad = 0x80000000u;

// Decoded 6-bit values shifted into position `shift` of a 24-bit group, or kBad.
constexpr std::array<std::uint32_t, 256> makeDecodeTable(unsigned shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& e : t) e = kBad;
  for (unsigned i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr auto kDec0 = makeDecodeTable(18);
constexpr auto kDec1 = makeDecodeTable(12);
constexpr auto kDec2 = makeDecodeTable(6);
constexpr auto kDec3 = makeDecodeTable(0);

inline std::uint32_t decodeGroup(const unsigned char* s) {
  return kDec0[s[0]] | kDec1[s[1]] | kDec2[s[2]] | kDec3[s[3]];
}

// Writes the three bytes of a 24-bit group.
inline void putGroup(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
}

Error corruptInput(std::size_t offset) { return Error(StrCat("illegal base64 data at input byte ", offset)); }

inline bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

struct Quantum {
  std::size_t next = 0;   // input position after the quantum
  std::size_t bytes = 0;  // bytes written
  bool last = false;      // padding or end of input: nothing may follow
};

// Decodes one quantum starting at `si`, skipping line breaks and handling padding and the end of
// the input. Writes at most three bytes to `out`.
Result<Quantum> decodeQuantum(const unsigned char* src, std::size_t n, std::size_t si, char* out) {
  std::uint32_t vals[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  bool last = false;
  for (std::size_t j = 0; j < 4;) {
    if (si == n) {
      if (j == 0) return Quantum{si, 0, true};
      // Input ended inside a quantum: the padding is missing.
      return std::unexpected(corruptInput(si - j));
    }
    const unsigned char c = src[si++];
    const std::uint32_t v = kDec3[c];
    if (v != kBad) {
      vals[j++] = v;
      continue;
    }
    if (isLineBreak(c)) continue;
    if (c != '=' || j < 2) return std::unexpected(corruptInput(si - 1));
    if (j == 2) {
      // "==" is needed; the first one has been read.
      while (si < n && isLineBreak(src[si])) ++si;
      if (si == n) return std::unexpected(corruptInput(n));
      if (src[si] != '=') return std::unexpected(corruptInput(si - 1));
      ++si;
    }
    while (si < n && isLineBreak(src[si])) ++si;
    if (si < n) return std::unexpected(corruptInput(si));  // data after the padding
    dlen = j;
    last = true;
    break;
  }
  const std::uint32_t group = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
  char bytes[3];
  putGroup(bytes, group);
  const std::size_t produced = dlen - 1;
  std::memcpy(out, bytes, produced);
  return Quantum{si, produced, last};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t outLen = (n + 2) / 3 * 4;
  std::string out;
  out.resize_and_overwrite(outLen, [&](char* o, std::size_t) {
    AdviseHugePages(o, outLen);
    std::size_t i = 0;
    char* p = o;
    // Six bytes per turn, read as one big-endian word (8 bytes must be readable), written as one.
    for (; i + 8 <= n; i += 6, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      w = __builtin_bswap64(w) >> 16;  // the six bytes, first one highest
      const std::uint64_t chars =
          std::uint64_t{kEncodePairs[(w >> 36) & 0xFFF]} | std::uint64_t{kEncodePairs[(w >> 24) & 0xFFF]} << 16 |
          std::uint64_t{kEncodePairs[(w >> 12) & 0xFFF]} << 32 | std::uint64_t{kEncodePairs[w & 0xFFF]} << 48;
      std::memcpy(p, &chars, 8);
    }
    for (; i + 3 <= n; i += 3, p += 4) {
      const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
      const std::uint16_t a = kEncodePairs[v >> 12];
      const std::uint16_t b = kEncodePairs[v & 0xFFF];
      std::memcpy(p, &a, 2);
      std::memcpy(p + 2, &b, 2);
    }
    if (const std::size_t rest = n - i; rest > 0) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
      p[0] = kAlphabet[v >> 18];
      p[1] = kAlphabet[(v >> 12) & 63];
      p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      p[3] = '=';
    }
    return outLen;
  });
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  std::optional<Error> err;
  // Line breaks only shrink the output, so n/4*3 is enough; the slack covers the last partial
  // quantum and the 8-byte stores of the fast path.
  out.resize_and_overwrite(n / 4 * 3 + 8, [&](char* o, std::size_t cap) {
    AdviseHugePages(o, cap);
    std::size_t si = 0;
    std::size_t w = 0;
    while (true) {
      // Fast path: two plain groups at a time.
      while (si + 8 <= n) {
        const std::uint32_t a = decodeGroup(src + si);
        const std::uint32_t b = decodeGroup(src + si + 4);
        if ((a | b) & kBad) break;
        // Both groups as six big-endian bytes in one store; the two bytes beyond are scratch
        // space inside the buffer, overwritten by what follows.
        const std::uint64_t six = __builtin_bswap64((std::uint64_t{a} << 24 | b) << 16);
        std::memcpy(o + w, &six, 8);
        si += 8;
        w += 6;
      }
      if (si + 4 <= n) {
        const std::uint32_t a = decodeGroup(src + si);
        if (!(a & kBad)) {
          putGroup(o + w, a);
          si += 4;
          w += 3;
          continue;
        }
      }
      if (si >= n) break;
      Result<Quantum> q = decodeQuantum(src, n, si, o + w);
      if (!q) {
        err = q.error();
        return std::size_t{0};
      }
      si = q->next;
      w += q->bytes;
      if (q->last) break;
    }
    return w;
  });
  if (err) return std::unexpected(*err);
  return out;
}

// ---- Primary image and data URLs ----

namespace {

constexpr std::string_view kDefaultMime = "image/jpeg";

std::string extFromMime(std::string_view mimeType) {
  const std::string m = ToLowerASCII(mimeType);
  if (m.find("jpeg") != std::string::npos || m.find("jpg") != std::string::npos) return ".jpg";
  if (m.find("webp") != std::string::npos) return ".webp";
  return ".png";
}

}  // namespace

// The last element of a slash-separated path, trailing slashes ignored.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<PrimaryImage> GetPrimaryImageData(const boost::json::object& params) {
  std::optional<Error> fileErr;
  if (const boost::json::string* imagePath = PresentText(params, "imagePath")) {
    const std::string raw(*imagePath);
    // The hand-off file is consumed by the first read attempt, whatever its outcome; anything but
    // a regular file (a link, a folder, a device) is neither read nor removed.
    Result<std::string> bytes = TakeHandOffFile(CleanPath(raw));
    if (bytes) return PrimaryImage{Base64Encode(*bytes), std::string(kDefaultMime)};
    fileErr = Error(StrCat("read image file ", GoQuote(BaseName(raw)), ": ", bytes.error().message), bytes.error().kind)
                  .WithCode(ErrorCode::InvalidRequest);
  }
  for (std::string_view key : {"imageData", "imageBase64"}) {
    if (const boost::json::string* data = PresentText(params, key))
      return PrimaryImage{std::string(*data), StringParam(params, "mimeType", kDefaultMime)};
  }
  if (const boost::json::string* ref = PresentText(params, "referenceFile")) {
    DataURL parsed = ParseDataURL(std::string_view(*ref));
    if (!parsed.ok) return Fail("invalid referenceFile data URL", ErrorCode::InvalidRequest);
    if (parsed.mimeType.empty()) parsed.mimeType = kDefaultMime;
    return PrimaryImage{std::move(parsed.data), std::move(parsed.mimeType)};
  }
  if (fileErr) return std::unexpected(*fileErr);
  return Fail("missing primary image data", ErrorCode::InvalidRequest);
}

DataURL ParseDataURL(std::string_view raw) {
  constexpr std::string_view kPrefix = "data:";
  if (!raw.starts_with(kPrefix)) return DataURL{"", std::string(raw), true};
  const std::size_t comma = raw.find(',');
  if (comma == std::string_view::npos) return DataURL{};
  std::string_view header = raw.substr(kPrefix.size(), comma - kPrefix.size());
  if (const std::size_t semi = header.find(';'); semi != std::string_view::npos) header = header.substr(0, semi);
  return DataURL{std::string(header), std::string(raw.substr(comma + 1)), true};
}

Result<std::vector<DownloadedFile>> SaveResults(const Context& ctx, const std::vector<std::string>& urls,
                                                const std::string& cacheDir, ResultURLRules rules) {
  const auto isData = [](std::string_view url) {
    const std::string_view t = TrimSpace(url);
    return t.size() >= 5 && EqualFoldASCII(t.substr(0, 5), "data:");
  };
  if (std::ranges::none_of(urls, isData)) return DownloadImages(ctx, urls, cacheDir, rules);
  if (urls.size() > kMaxResultsPerJob)
    return Fail(
        StrCat("the service named ", urls.size(), " results, more than the ", kMaxResultsPerJob, " a job takes"),
        ErrorCode::Service);
  std::vector<DownloadedFile> files(urls.size());
  std::vector<std::string> remote;
  std::vector<std::size_t> remoteAt;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!isData(urls[i])) {
      remote.push_back(urls[i]);
      remoteAt.push_back(i);
      continue;
    }
    const DataURL parsed = ParseDataURL(TrimSpace(urls[i]));
    // Four characters of base64 hold three bytes: the bound is checked before anything is decoded.
    if (!parsed.ok || parsed.data.size() / 4 * 3 > static_cast<std::uint64_t>(kMaxResultFileBytes)) {
      return Fail(
          StrCat("save [", i, "]: ", parsed.ok ? "the result is larger than a download may be" : "not a data URL"),
          ErrorCode::Service);
    }
    Result<DownloadedFile> saved = SaveBase64Image(parsed.data, parsed.mimeType, cacheDir, "ai_result");
    if (!saved) return FailWrap(StrCat("save [", i, "]"), saved.error());
    files[i] = std::move(*saved);
  }
  Result<std::vector<DownloadedFile>> fetched = DownloadImages(ctx, remote, cacheDir, rules);
  if (!fetched) return std::unexpected(fetched.error());
  for (std::size_t k = 0; k < remoteAt.size(); ++k) files[remoteAt[k]] = std::move((*fetched)[k]);
  return files;
}

Result<DownloadedFile> SaveBase64Image(std::string_view data, std::string_view mimeType, const std::string& cacheDir,
                                       std::string_view prefix) {
  if (Status made = MakeOwnFolder(cacheDir); !made) return FailWrap("create cache dir", made.error());
  Result<std::string> bytes = Base64DecodeStrict(data);
  // The image is the service's answer.
  if (!bytes) return std::unexpected(Wrap("decode base64 image", bytes.error()).WithCode(ErrorCode::Service));

  // Written under a temporary name and moved into place only whole, to a name no other file has.
  Result<ResultFile> file =
      ResultFile::Create(AbsPath(cacheDir), prefix, extFromMime(mimeType), kPrivateFilePerm, UnixMillis());
  if (!file) return FailWrap("write image file", file.error());
  if (Status wrote = file->Write(*bytes); !wrote) return FailWrap("write image file", wrote.error());
  Result<std::string> path = file->Commit();
  if (!path) return FailWrap("write image file", path.error());
  return DownloadedFile{std::move(*path), static_cast<std::int64_t>(bytes->size())};
}

}  // namespace sidecar
