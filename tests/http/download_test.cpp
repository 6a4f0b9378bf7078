/*
 * Checks downloading of results and the claiming of result files against a fake HTTP server on
 * this machine and a temporary folder. The download tests script the server's replies, call
 * DownloadImage or DownloadImages, and compare the returned files or error text, the requests the
 * server saw and the names left in the cache folder. Gates hold replies back, so that finishing
 * order, cancellation and downloads that outlive their call are steered by the test and not by
 * timing. The ResultFile tests need no server: they pass in fixed milliseconds and replaceable
 * system calls to force name clashes and missing file system features.
 */
#include "sidecar/http/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"
#include "sidecar/http/http_client.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGate;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using ::testing::MatchesRegex;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;

// The error code keeps a missing folder from throwing: it gives an empty set. Tests can thus check
// that nothing was left behind even where the failure came before the cache folder was made.
std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// A file still being written ends in .tmp and loses that ending when committed, so this counts
// completed downloads while others are under way.
std::size_t countFinished(const fs::path& dir) {
  std::size_t n = 0;
  for (const std::string& name : listDir(dir)) n += name.ends_with(".tmp") ? 0 : 1;
  return n;
}

// A temporary file shows that a download has got past its reply's headers and is at the body,
// which is what the cancel tests wait for.
bool anyTemp(const fs::path& dir) {
  for (const std::string& name : listDir(dir))
    if (name.ends_with(".tmp")) return true;
  return false;
}

// The fake service is plain http on this machine: its results may be too.
const ResultURLRules kLocalFake{.plainHttp = true, .localAddresses = true};

class DownloadTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite and so before any of its downloads.
  static void SetUpTestSuite() { HttpGlobalInit(); }

  FakeHttpServer server;
  TempDir dir;
  // Built from `dir`, so it must be declared after it. The folder itself is not created here: the
  // downloads make it, and one test checks that an empty list does not.
  fs::path cache = dir / "cache";
  Context ctx;
};

TEST(ImageExtTest, FromUrlPathOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://x.test/a/photo.JPEG?sig=1", ".jpg"},
      {"https://x.test/out.webp", ".webp"},
      {"https://x.test/out.png", ".png"},
      {"https://x.test/anim.GIF", ".gif"},
      {"https://x.test/pic.jpg", ".jpg"},
      {"https://x.test/noext", ".jpg"},
      {"https://x.test/file?name=a.png", ".jpg"},  // the query does not count
      {"https://x.test/file#a.png", ".jpg"},       // nor the fragment
      {"https://x.test/a%2Epng", ".png"},          // the path is compared decoded
      {"https://x.test/a.png/", ".jpg"},
      {"https://x.test/a.tiff", ".jpg"},
      {"/relative/b.webp", ".webp"},
      {"https://x.test/bad%zz.png", ".jpg"},  // does not parse
      {"https://exa mple.test/a.png", ".jpg"},
      {"://x.test/a.png", ".jpg"},
      {"https://x.test/a\x01.png", ".jpg"},
      {"mailto:a.png", ".jpg"},  // no path at all
      {"", ".jpg"},
  };
  // The first case shows three rules at once: the query is dropped, case is ignored and .jpeg
  // becomes .jpg. What is unknown, missing or cannot be parsed falls back to .jpg, and a trailing
  // slash leaves no file name to take an ending from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ImageExtFromURL(c.url), c.want);
  }
}

TEST_F(DownloadTest, SavesBodyUnderResultNameWithUserAgent) {
  // Must exist before the download starts, or the log lines checked at the end would be missed.
  testing::LogCapture logs;
  server.ServeFile("/img/out.webp", "webp-bytes");
  const std::string url = server.URL("/img/out.webp?token=abc");
  Result<DownloadedFile> got = DownloadImage(ctx, url, cache.string(), kLocalFake);
  ASSERT_TRUE(got) << got.error().message;
  // The digits are the claimed millisecond, which differs from run to run; the ending comes from
  // the URL's path, not from its token query.
  EXPECT_THAT(got->Path, MatchesRegex(StrCat(cache.string(), "/ai_result_[0-9]+\\.webp")));
  EXPECT_EQ(got->Size, 10);
  EXPECT_EQ(ReadFile(got->Path), "webp-bytes");
  EXPECT_EQ(listDir(cache).size(), 1u);
  auto req = server.WaitForRequest(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->Header("User-Agent"), StrCat("orvane-sidecar/", kVersion));
  // A result is the user's alone, in a folder that is too.
  struct stat st {};
  ASSERT_EQ(::stat(got->Path.c_str(), &st), 0);
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto fetching = logs.WithMessage("download: fetching");
  ASSERT_EQ(fetching.size(), 1u);
  EXPECT_EQ(fetching[0].at("url").as_string(), url);
  EXPECT_EQ(fetching[0].at("level").as_string(), "DEBUG");
  auto saved = logs.WithMessage("download: saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].at("path").as_string(), got->Path);
  EXPECT_EQ(saved[0].at("bytes").as_int64(), 10);
}

TEST_F(DownloadTest, LargeBodyArrivesIntact) {
  // 5,242,897 bytes: many network reads long, and the odd 17 keep it from being a multiple of a
  // usual buffer size, so a lost last piece would show.
  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 17;
  server.Route("/big.png", [&](const FakeRequest&) {
    FakeResponse r;
    r.generatedSize = kSize;
    return r;
  });
  Result<DownloadedFile> got = DownloadImage(ctx, server.URL("/big.png"), cache.string(), kLocalFake);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Size, static_cast<std::int64_t>(kSize));
  // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both 5 MiB strings.
  EXPECT_TRUE(ReadFile(got->Path) == testing::PatternBytes(0, kSize));
}

TEST_F(DownloadTest, RedirectIsFollowedOverHttp) {
  // The target is built when the request comes in, as an absolute URL on the same server.
  server.Route("/old.png", [&](const FakeRequest&) { return FakeResponse::Redirect(302, server.URL("/new.png")); });
  server.ServeFile("/new.png", "moved");
  Result<DownloadedFile> got = DownloadImage(ctx, server.URL("/old.png"), cache.string(), kLocalFake);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ReadFile(got->Path), "moved");
}

TEST_F(DownloadTest, ResultsKeepUrlOrderWhateverTheFinishingOrder) {
  // Finishing order: third, first, second.
  auto gate1 = std::make_shared<FakeGate>();
  auto gate2 = std::make_shared<FakeGate>();
  server.Route("/1.png", [&](const FakeRequest&) { return FakeResponse{.body = "one", .gate = gate1}; });
  server.Route("/2.gif", [&](const FakeRequest&) { return FakeResponse{.body = "two", .gate = gate2}; });
  server.ServeFile("/3.webp", "three");
  const std::vector<std::string> urls = {server.URL("/1.png"), server.URL("/2.gif"), server.URL("/3.webp")};
  // The call blocks until its downloads are done, so it runs on another thread while this one
  // opens the gates.
  auto call = std::async(std::launch::async, [&] { return DownloadImages(ctx, urls, cache.string(), kLocalFake); });
  // With both gates shut only /3.webp can finish. Waiting for one finished file, then for two,
  // fixes the order as third, first, second.
  ASSERT_TRUE(WaitUntil([&] { return countFinished(cache) == 1; }));
  gate1->Open();
  ASSERT_TRUE(WaitUntil([&] { return countFinished(cache) == 2; }));
  gate2->Open();
  ASSERT_EQ(call.wait_for(kMaxTestWait), std::future_status::ready);
  Result<std::vector<DownloadedFile>> files = call.get();
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 3u);
  const char* want[] = {"one", "two", "three"};
  const char* ext[] = {".png", ".gif", ".webp"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadFile((*files)[i].Path), want[i]);
    // The sizes are 3, 3 and 5, so a swap with the third file would show here as well as in the
    // content.
    EXPECT_EQ((*files)[i].Size, static_cast<std::int64_t>(std::string_view(want[i]).size()));
    EXPECT_TRUE((*files)[i].Path.ends_with(ext[i]));
  }
}

TEST_F(DownloadTest, EmptyListGivesEmptyResult) {
  Result<std::vector<DownloadedFile>> files = DownloadImages(ctx, {}, cache.string(), kLocalFake);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // With nothing to fetch, even the cache folder is not created.
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(DownloadTest, FirstFailureIsReturnedWhileOthersGoOn) {
  // The first download is held while the second fails: the call returns the failure at once and
  // the first download finishes afterwards on its own, into the cache folder.
  auto gate = std::make_shared<FakeGate>();
  server.Route("/a.png", [&](const FakeRequest&) { return FakeResponse{.body = "late", .gate = gate}; });
  // Status 404 fails this download at once, while /a.png cannot finish until its gate opens.
  server.Route("/b.png", [&](const FakeRequest&) { return FakeResponse{404, "not here"}; });
  server.ServeFile("/c.png", "c");
  const std::string bad = server.URL("/b.png");
  Result<std::vector<DownloadedFile>> files =
      DownloadImages(ctx, {server.URL("/a.png"), bad, server.URL("/c.png")}, cache.string(), kLocalFake);
  ASSERT_FALSE(files);
  // The index is the URL's zero-based place in the list: the second of three is [1].
  EXPECT_EQ(files.error().message, StrCat("download [1]: download failed: HTTP 404 for ", bad));
  // The gate is still shut, so the call cannot have waited for /a.png before it returned.
  EXPECT_FALSE(gate->IsOpen());
  gate->Open();
  // The two finished files are /a.png and /c.png. The check for temporary files makes sure that
  // neither is still being written when the fixture removes the folder.
  EXPECT_TRUE(WaitUntil([&] { return countFinished(cache) == 2 && !anyTemp(cache); }));
}

TEST_F(DownloadTest, CancelDownloadsStopsThoseThatOutlivedTheirCallAndWaitsForTheirFiles) {
  // The call returns at the failure of /b.png; /a.png has its temporary file and waits for its body.
  auto gate = std::make_shared<FakeGate>();
  server.Route("/a.png", [&](const FakeRequest&) {
    // The first 1024 bytes pass, enough for the temporary file to be made, and the rest of the 1
    // MiB is held back.
    return FakeResponse{.generatedSize = 1 << 20, .gate = gate, .gateAfterBytes = 1024};
  });
  server.Route("/b.png", [&](const FakeRequest&) { return FakeResponse{404, "not here"}; });
  ASSERT_FALSE(DownloadImages(ctx, {server.URL("/a.png"), server.URL("/b.png")}, cache.string(), kLocalFake));
  ASSERT_TRUE(WaitUntil([&] { return anyTemp(cache); }));
  // The failed task is counted out as its thread ends, just after it reported.
  EXPECT_TRUE(WaitUntil([] { return DownloadsInProgress() == 1; }));
  // The held download cannot end by itself, so the wait has to run to its 50 ms deadline and
  // report false.
  EXPECT_FALSE(WaitForDownloads(Clock::now() + 50ms));

  const auto t0 = Clock::now();
  CancelDownloads();
  EXPECT_TRUE(WaitForDownloads(Clock::now() + kMaxTestWait));
  // The gate is still shut, so only the cancellation can have ended the download this soon.
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(DownloadsInProgress(), 0u);
  // No polling is needed here: once WaitForDownloads has returned true, the temporary file must
  // already be gone.
  EXPECT_TRUE(listDir(cache).empty());
  gate->Open();
}

TEST_F(DownloadTest, OnlyStatus200Counts) {
  // Other success codes fail too. A 206 that was not asked for could be a part of the image, and
  // the 302 here is given no Location to follow.
  for (int status : {201, 204, 206, 302, 404, 500}) {
    SCOPED_TRACE(status);
    const std::string path = StrCat("/s", status, ".png");
    server.Route(path, [status](const FakeRequest&) { return FakeResponse{status, "body"}; });
    const std::string url = server.URL(path);
    // The list call is used for a single URL so that its "download [0]: " prefix is checked along
    // with the inner message.
    Result<std::vector<DownloadedFile>> files = DownloadImages(ctx, {url}, cache.string(), kLocalFake);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message, StrCat("download [0]: download failed: HTTP ", status, " for ", url));
    EXPECT_TRUE(listDir(cache).empty());
  }
}

TEST_F(DownloadTest, BrokenRepliesLeaveNothingBehind) {
  struct Case {
    const char* name;
    FakeResponse resp;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty body", FakeResponse{200, ""}, "download produced empty file: "},
      {"reset mid-body", FakeResponse{.generatedSize = 1 << 20, .resetAfterBytes = 1000}, "write file: "},
      {"short of Content-Length", FakeResponse{.body = "short", .contentLength = 1000}, "write file: "},
      {"dropped without answer", FakeResponse{.drop = true}, "http get: "},
  };
  // A fresh path for each case keeps one case's route from answering another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = StrCat("/broken", n++, ".png");
    // The reply is copied into the handler, which gives the same one to every request of the path.
    // Taking the body up again therefore cannot rescue a broken case.
    server.Route(path, [resp = c.resp](const FakeRequest&) { return resp; });
    const std::string url = server.URL(path);
    Result<DownloadedFile> got = DownloadImage(ctx, url, cache.string(), kLocalFake);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, StartsWith(c.wantPrefix));
    // This message consists of the prefix and the URL alone, so it can be compared whole; the
    // others go on with the transfer's own error text.
    if (std::string_view(c.name) == "empty body") {
      EXPECT_EQ(got.error().message, StrCat(c.wantPrefix, url));
    }
    EXPECT_TRUE(listDir(cache).empty());
  }
}

// A body that breaks off is taken up again: from where it broke off when the first answer named
// its body (ETag or Last-Modified) and the service honours the range, from the start otherwise,
// a bounded number of times.
TEST_F(DownloadTest, ABodyThatBreaksOffIsTakenUpAgain) {
  // 262,144 bytes. The first answer is reset after a third of them, 87,381.
  static constexpr std::uint64_t kSize = 256 * 1024;
  enum class Then { Range, Whole, BreakAgain, WrongRange };
  struct Case {
    const char* name;
    HttpHeaders validator;    // on the first answer
    Then then;                // how later requests are answered
    std::string wantRange;    // "" : no Range asked; else how the Range header starts
    std::string wantIfRange;  // what If-Range names
    std::string wantErr;      // "" : the whole body is saved
  };
  const Case cases[] = {
      {"strong ETag, range honoured", {{"ETag", R"("v1")"}}, Then::Range, "bytes=", R"("v1")", ""},
      {"Last-Modified, range honoured",
       {{"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}},
       Then::Range,
       "bytes=",
       "Wed, 16 Dec 2026 10:00:00 GMT",
       ""},
      {"weak ETag: from the start", {{"ETag", R"(W/"v1")"}}, Then::Whole, "", "", ""},
      {"range not honoured: the whole body again", {{"ETag", R"("v1")"}}, Then::Whole, "bytes=", R"("v1")", ""},
      {"breaks every time", {{"ETag", R"("v1")"}}, Then::BreakAgain, "bytes=", R"("v1")", "write file: "},
      {"another range sent", {{"ETag", R"("v1")"}}, Then::WrongRange, "bytes=", R"("v1")", "resume download: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = StrCat("/cut", n++, ".png");
    // Guards `asked`, which the server's handler fills and the test body reads.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> asked;  // Range and If-Range of each request
    server.Route(path, [&mu, &asked, &c](const FakeRequest& req) {
      std::size_t served = 0;
      {
        const std::lock_guard lock(mu);
        // The number of requests seen before this one: 0 means the first answer, the one that
        // breaks off.
        served = asked.size();
        asked.emplace_back(req.Header("Range"), req.Header("If-Range"));
      }
      FakeResponse r;
      // BreakAgain repeats the broken first answer, validator included, so every attempt ends the
      // same way until the resumes are used up.
      if (served == 0 || c.then == Then::BreakAgain) {
        r.headers = c.validator;
        r.generatedSize = kSize;
        r.resetAfterBytes = kSize / 3;
        return r;
      }
      const std::string_view range = req.Header("Range");
      if (c.then == Then::Whole || range.empty()) {
        r.body = testing::PatternBytes(0, kSize);
        return r;
      }
      // Skips "bytes=" and stops at the dash: "bytes=87381-" gives 87381. The start is taken from
      // the request and not assumed, since a reset can discard bytes that were sent but not yet
      // read.
      std::uint64_t from = std::stoull(std::string(range.substr(6)));
      // The reply then says it begins at 0 although a later start was asked for. Appending it
      // would put the wrong bytes in the middle of the file, so the download has to fail.
      if (c.then == Then::WrongRange) from = 0;
      r.status = 206;
      // For a start of 87381 this reads "bytes 87381-262143/262144", the end being inclusive, and
      // the body holds the remaining 174,763 bytes.
      r.headers = {{"Content-Range", StrCat("bytes ", from, "-", kSize - 1, "/", kSize)}};
      r.body = testing::PatternBytes(from, kSize - from);
      return r;
    });
    Result<DownloadedFile> got = DownloadImage(ctx, server.URL(path), cache.string(), kLocalFake);
    // Held to the end of the pass, as all the checks below read `asked`.
    const std::lock_guard lock(mu);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(asked.size(), 2U);
      EXPECT_EQ(got->Size, static_cast<std::int64_t>(kSize));
      // The pattern depends on the position, so a joint that repeats or skips bytes would show
      // here even if the size came out right.
      EXPECT_TRUE(ReadFile(got->Path) == testing::PatternBytes(0, kSize));
      // Removed so that the empty-folder check at the end holds for the successful cases as well
      // as the failed ones.
      fs::remove(got->Path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, StartsWith(c.wantErr));
      // BreakAgain costs the first request plus kDownloadResumes more. A wrong range is not tried
      // again and ends at the second request.
      EXPECT_EQ(asked.size(), c.then == Then::BreakAgain ? 1U + kDownloadResumes : 2U);
    }
    ASSERT_GE(asked.size(), 2U);
    // The first request asks for the whole body, so it carries neither header.
    EXPECT_EQ(asked[0], std::make_pair(std::string(), std::string()));
    EXPECT_THAT(asked[1].first, StartsWith(c.wantRange));
    // Any text starts with an empty string, so the check above proves nothing in this case and the
    // header is compared exactly.
    if (c.wantRange.empty()) {
      EXPECT_EQ(asked[1].first, "");
    }
    EXPECT_EQ(asked[1].second, c.wantIfRange);
    EXPECT_TRUE(listDir(cache).empty());
  }
}

TEST_F(DownloadTest, LongerBodyThanAnnouncedKeepsAnnouncedBytes) {
  // Ten bytes are in the body but 4 are announced. The reply counts as complete after "0123", and
  // the surplus is no error.
  server.Route("/long.png", [](const FakeRequest&) { return FakeResponse{.body = "0123456789", .contentLength = 4}; });
  Result<DownloadedFile> got = DownloadImage(ctx, server.URL("/long.png"), cache.string(), kLocalFake);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ReadFile(got->Path), "0123");
}

TEST_F(DownloadTest, BadUrlsFailBeforeAnyRequest) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://exa mple.test/a.png",
       R"(build request: parse "http://exa mple.test/a.png": invalid character " " in host name)"},
      {"http://x.test/%zz.png", R"(build request: parse "http://x.test/%zz.png": invalid URL escape "%zz")"},
      {"http://x.test:port/a.png",
       R"(build request: parse "http://x.test:port/a.png": invalid port ":port" after host)"},
      {"://x.test/a.png", R"(build request: parse "://x.test/a.png": missing protocol scheme)"},
      {"http://x.test/a\nb", R"(build request: parse "http://x.test/a\nb": net/url: invalid control character in URL)"},
      {"no scheme", R"(build request: unsupported protocol scheme "")"},
      {"http:///a.png", "build request: http: no Host in request URL"},
      {"FILE:///tmp/a.png", R"(refused a result URL of scheme "file": results are fetched over http or https)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<DownloadedFile> got = DownloadImage(ctx, c.url, cache.string(), kLocalFake);
    ASSERT_FALSE(got);
    // The whole text is compared, quoting included: the newline in one URL appears in its message
    // as a backslash and an n, and the scheme FILE is named in lower case.
    EXPECT_EQ(got.error().message, c.error);
  }
  // The URLs are refused before anything is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(listDir(cache).empty());
}

TEST_F(DownloadTest, RedirectsToOtherSchemesAndDeadPortsFailInTheClient) {
  // A real, readable file: a client that followed the redirect to it would succeed, and the test
  // would notice.
  const fs::path secret = dir.Write("secret.png", "secret");
  server.Route("/to-file.png",
               [&](const FakeRequest&) { return FakeResponse::Redirect(302, StrCat("file://", secret.string())); });
  const std::string cases[] = {
      server.URL("/to-file.png"),
      "http://127.0.0.1:1/a.png",  // nobody listens
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    Result<DownloadedFile> got = DownloadImage(ctx, url, cache.string(), kLocalFake);
    ASSERT_FALSE(got);
    // The prefix shows that the transfer itself failed. The URLs passed the check made beforehand,
    // which has messages of its own.
    EXPECT_THAT(got.error().message, StartsWith("http get: "));
    EXPECT_TRUE(listDir(cache).empty());
  }
}

TEST_F(DownloadTest, CacheFolderThatCannotBeMade) {
  dir.Write("plain", "x");
  server.ServeFile("/a.png", "a");
  // `plain` is a file, so no folder can be made below it.
  Result<DownloadedFile> got = DownloadImage(ctx, server.URL("/a.png"), (dir / "plain" / "cache").string(), kLocalFake);
  ASSERT_FALSE(got);
  // The message names `plain`, the part of the path that stood in the way, and not the full cache
  // path.
  EXPECT_EQ(got.error().message, StrCat("create cache dir: mkdir ", (dir / "plain").string(), ": not a directory"));
  // The folder is made before the request, so a result that could not be stored is not fetched.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloadTest, CancelDuringStalledBodyEndsPromptlyAndRemovesTempFile) {
  auto gate = std::make_shared<FakeGate>();  // never opened: the body stalls after 1000 bytes
  server.Route("/stall.png", [&](const FakeRequest&) {
    return FakeResponse{.generatedSize = 1 << 20, .gate = gate, .gateAfterBytes = 1000};
  });
  auto [jobCtx, cancel] = Context::WithCancel();
  auto call = std::async(std::launch::async, [&, c = jobCtx] {
    return DownloadImages(c, {server.URL("/stall.png")}, cache.string(), kLocalFake);
  });
  // Cancelling before this point would test the wait for a reply, which
  // CancelBeforeReplyEndsPromptly covers.
  ASSERT_TRUE(WaitUntil([&] { return anyTemp(cache); })) << "the body never started";
  const auto cancelledAt = Clock::now();
  cancel();
  ASSERT_EQ(call.wait_for(kMaxTestWait), std::future_status::ready);
  // The body is stalled for good, so an end within a second can only come from the cancel.
  EXPECT_LT(Clock::now() - cancelledAt, 1s);
  Result<std::vector<DownloadedFile>> files = call.get();
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().message, StartsWith("download [0]: write file: "));
  // A broken transfer has the same "write file: " prefix; the error kind is what tells a
  // cancellation from it.
  EXPECT_TRUE(files.error().Is(ErrorKind::Cancelled));
  // The file's writer lets go of it right after the call has returned.
  EXPECT_TRUE(WaitUntil([&] { return listDir(cache).empty(); }));
}

TEST_F(DownloadTest, CancelBeforeReplyEndsPromptly) {
  server.Route("/held.png", [](const FakeRequest&) { return FakeResponse{.hold = true}; });
  auto [jobCtx, cancel] = Context::WithCancel();
  auto call = std::async(std::launch::async, [&, c = jobCtx] {
    return DownloadImage(c, server.URL("/held.png"), cache.string(), kLocalFake);
  });
  // The request has arrived and its reply is held, so the cancel strikes while the client waits
  // for headers. The error is therefore "http get: " and not "write file: ".
  ASSERT_TRUE(server.WaitForRequest(1));
  cancel();
  ASSERT_EQ(call.wait_for(kMaxTestWait), std::future_status::ready);
  Result<DownloadedFile> got = call.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("http get: "));
  EXPECT_TRUE(got.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(listDir(cache).empty());
}

TEST_F(DownloadTest, ParallelDownloadsGetDistinctFiles) {
  // Eight downloads of one URL start together, so several read the same millisecond.
  constexpr int kCount = 8;
  std::atomic<int> served{0};
  // Each request gets a body of its own, body-0 to body-7. The counter is atomic because requests
  // may be handled at the same time.
  server.Route("/same.png", [&](const FakeRequest&) { return FakeResponse{200, StrCat("body-", served++)}; });
  const std::vector<std::string> urls(kCount, server.URL("/same.png"));
  Result<std::vector<DownloadedFile>> files = DownloadImages(ctx, urls, cache.string(), kLocalFake);
  ASSERT_TRUE(files) << files.error().message;
  std::set<std::string> paths;
  std::set<std::string> bodies;
  for (const DownloadedFile& f : *files) {
    paths.insert(f.Path);
    bodies.insert(ReadFile(f.Path));
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCount));
  // Distinct paths alone would not show that a download had written into another one's file; eight
  // distinct bodies do.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(listDir(cache).size(), static_cast<std::size_t>(kCount));
}

// ---- What a service may name ----

TEST_F(DownloadTest, AResultURLNamesTheInternetNeverAFileOrAnotherProtocol) {
  // The file exists, so the refusal cannot come from failing to find it.
  const fs::path secret = dir.Write("secret.png", "secret");
  // Each case brings its own rules, since the last one leaves out `plainHttp` to have a plain http
  // URL refused.
  struct Case {
    std::string url;
    ResultURLRules rules;
    std::string says;
  } cases[] = {
      {StrCat("file://", secret.string()), kLocalFake, "refused a result URL of scheme \"file\""},
      {StrCat("FILE://localhost", secret.string()), kLocalFake, "refused a result URL of scheme \"file\""},
      {"ftp://127.0.0.1/a.png", kLocalFake, "refused a result URL of scheme \"ftp\""},
      {"gopher://127.0.0.1/a.png", kLocalFake, "refused a result URL of scheme \"gopher\""},
      {"javascript:alert(1)", kLocalFake, "refused a result URL of scheme \"javascript\""},
      // A service reached over https names https results only.
      {server.URL("/a.png"), ResultURLRules{.localAddresses = true}, "refused a result URL of scheme \"http\""},
  };
  server.ServeFile("/a.png", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::vector<DownloadedFile>> got = DownloadImages(ctx, {c.url}, cache.string(), c.rules);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, StartsWith(StrCat("download [0]: ", c.says)));
    // The fault is put down to the service that named the URL.
    EXPECT_EQ(got.error().code, ErrorCode::Service);
  }
  // This counts for the last case above all: its URL is one the fake would have answered.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(ReadFile(secret), "secret");
}

TEST_F(DownloadTest, AResultOnThisMachineIsFetchedOnlyForAServiceOnItToo) {
  server.ServeFile("/a.png", "a");
  server.Route("/elsewhere.png", [&](const FakeRequest&) { return FakeResponse::Redirect(302, server.URL("/a.png")); });
  // A public service (plain http allowed here only to reach the fake) whose result names, or
  // redirects to, an address of this machine: refused before a request is sent.
  const ResultURLRules publicService{.plainHttp = true};
  // A host name in place of the numeric address, to show that the refusal is not a mere comparison
  // with 127.0.0.1.
  const std::string localhost = StrCat("http://localhost:", server.Port(), "/a.png");
  for (const std::string& url : {server.URL("/a.png"), localhost, server.URL("/elsewhere.png")}) {
    SCOPED_TRACE(url);
    Result<DownloadedFile> got = DownloadImage(ctx, url, cache.string(), publicService);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr("refused to fetch a result from a local address"));
    EXPECT_EQ(got.error().code, ErrorCode::Service);
  }
  // Even the redirect at /elsewhere.png was never served, because its own address is already a
  // local one.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(listDir(cache).empty());
  // The rules of a service that is itself on this machine (a local stand-in) let it through.
  EXPECT_TRUE(DownloadImage(ctx, server.URL("/elsewhere.png"), cache.string(), kLocalFake));
  // The rules follow from the service's base URL: a loopback address permits local results, a
  // public https address permits neither local nor plain http ones.
  EXPECT_EQ(ResultURLRules::ForService(server.BaseURL()).localAddresses, true);
  EXPECT_EQ(ResultURLRules::ForService("https://api.example.com/v1").localAddresses, false);
  EXPECT_EQ(ResultURLRules::ForService("https://api.example.com/v1").plainHttp, false);
}

TEST_F(DownloadTest, BoundsOnWhatAServiceMayHaveDownloaded) {
  // One file past its bound: the job fails and nothing partial is left.
  FakeResponse huge{200, ""};
  // One byte over the bound: 256 MiB is 268,435,456 bytes, so the fake offers 268,435,457.
  huge.generatedSize = static_cast<std::size_t>(kMaxResultFileBytes) + 1;
  server.Script("GET", "/huge.png", {huge});
  Result<DownloadedFile> got = DownloadImage(ctx, server.URL("/huge.png"), cache.string(), kLocalFake);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Service);
  EXPECT_THAT(got.error().message, HasSubstr("larger than the 256 MiB a download may be"));
  EXPECT_TRUE(listDir(cache).empty());

  // Too many results: none is fetched.
  server.ServeFile("/a.png", "a");
  // One more than a job may have. The URL itself is good, so only the number can be the reason for
  // the refusal.
  std::vector<std::string> many(kMaxResultsPerJob + 1, server.URL("/a.png"));
  // The oversized file has already been asked for, so the count is compared with this value and
  // not with zero.
  const std::size_t before = server.RequestCount();
  auto files = DownloadImages(ctx, many, cache.string(), kLocalFake);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().code, ErrorCode::Service);
  EXPECT_EQ(server.RequestCount(), before);

  // As many as a job takes: fetched, never more than kMaxDownloadsAtOnce at a time.
  std::atomic<int> inFlight = 0, most = 0;
  server.Route("/slow.png", [&](const FakeRequest&) {
    const int now = ++inFlight;
    // Raises `most` to `now` unless it is already as high. When another handler changes it in
    // between, the failed exchange loads the new value into `m` and the comparison is made again:
    // with `now` at 5 and `m` at 3 it tries to store 5, and gives up if `m` has become 6.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    // Keeps each request open long enough to overlap with others; instant replies might never be
    // seen side by side.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counted out before the reply is returned, so a download started after this one has finished
    // cannot push the count above the true number.
    --inFlight;
    return FakeResponse{200, "png"};
  });
  std::vector<std::string> slow(kMaxResultsPerJob, server.URL("/slow.png"));
  files = DownloadImages(ctx, slow, cache.string(), kLocalFake);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->size(), kMaxResultsPerJob);
  EXPECT_LE(most.load(), static_cast<int>(kMaxDownloadsAtOnce));
  // The upper bound alone would also hold if the downloads ran one after another.
  EXPECT_GE(most.load(), 2) << "downloads still run side by side";
}

// ---- Result files ----

TEST(ResultFileTest, ClaimsDistinctNamesWithinOneMillisecond) {
  TempDir dir;
  constexpr std::int64_t kMs = 1718000000123;
  Result<ResultFile> a = ResultFile::Create(dir.str(), "ai_result", ".png", 0644, kMs);
  // The same millisecond as `a`, whose temporary file already holds that name, so this one moves
  // on to the next number.
  Result<ResultFile> b = ResultFile::Create(dir.str(), "ai_result", ".png", 0644, kMs);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->TempPath(), dir.str() + "/ai_result_1718000000123.png.tmp");
  EXPECT_EQ(b->TempPath(), dir.str() + "/ai_result_1718000000124.png.tmp");
  ASSERT_TRUE(b->Write("b"));
  ASSERT_TRUE(a->Write("a"));
  // b finishes first and takes its own name; a finished file already holds a's, so a moves on.
  dir.Write("ai_result_1718000000123.png", "someone else's");
  Result<std::string> pathB = b->Commit();
  Result<std::string> pathA = a->Commit();
  ASSERT_TRUE(pathA && pathB);
  EXPECT_EQ(*pathB, dir.str() + "/ai_result_1718000000124.png");
  // 123 is taken by the finished file and 124 by b's result, so `a` ends up at 125 although its
  // temporary file was named 123.
  EXPECT_EQ(*pathA, dir.str() + "/ai_result_1718000000125.png");
  EXPECT_EQ(ReadFile(*pathA), "a");
  EXPECT_EQ(ReadFile(*pathB), "b");
  EXPECT_EQ(ReadFile(dir / "ai_result_1718000000123.png"), "someone else's");
  // Three finished files and nothing else: both temporary names are gone.
  EXPECT_EQ(listDir(dir.path()).size(), 3u);
}

// A file system that does not offer a call answers it with `Err`.
template <int Err>
int refuse(const char*, const char*) {
  // Fails the way a system call does, with -1 and errno. Commit looks at errno to tell a missing
  // feature from a real error.
  errno = Err;
  return -1;
}

TEST(ResultFileTest, CommitsOnFileSystemsWithoutNoReplaceRenameOrHardLinks) {
  // The real calls, so that the first case can refuse the rename and still make hard links.
  const CommitCalls system = CommitCalls::System();
  struct Case {
    const char* name;
    CommitCalls calls;
  };
  const Case cases[] = {
      {"no rename flag (EINVAL), hard links", {refuse<EINVAL>, system.link}},
      {"neither (EINVAL, EPERM)", {refuse<EINVAL>, refuse<EPERM>}},
      {"neither (ENOSYS, ENOSYS)", {refuse<ENOSYS>, refuse<ENOSYS>}},
      {"neither (EOPNOTSUPP, EOPNOTSUPP)", {refuse<EOPNOTSUPP>, refuse<EOPNOTSUPP>}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    constexpr std::int64_t kMs = 7;
    Result<ResultFile> a = ResultFile::Create(dir.str(), "r", ".png", 0644, kMs);
    Result<ResultFile> b = ResultFile::Create(dir.str(), "r", ".png", 0644, kMs);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Write("a"));
    ASSERT_TRUE(b->Write("b"));
    // Another writer finished a file under the name a would take first.
    dir.Write("r_7.png", "someone else's");
    // The first call is the rename that does not replace, the second the hard link. With both
    // refused, Commit has to claim a free name some other way, still without overwriting a file.
    Result<std::string> pathB = b->Commit(c.calls);
    Result<std::string> pathA = a->Commit(c.calls);
    ASSERT_TRUE(pathA) << pathA.error().message;
    ASSERT_TRUE(pathB) << pathB.error().message;
    EXPECT_EQ(*pathB, dir.str() + "/r_8.png");
    // r_7 is the other writer's and r_8 went to b, so `a` gets r_9, just as it would with the
    // system's own calls.
    EXPECT_EQ(*pathA, dir.str() + "/r_9.png");
    EXPECT_EQ(ReadFile(*pathA), "a");
    EXPECT_EQ(ReadFile(*pathB), "b");
    EXPECT_EQ(ReadFile(dir / "r_7.png"), "someone else's");
    // Whichever way was taken, no temporary file or second link may remain.
    EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"r_7.png", "r_8.png", "r_9.png"}));
  }
}

TEST(ResultFileTest, CommitReportsAnErrorThatIsNotAMissingFeature) {
  TempDir dir;
  Result<ResultFile> f = ResultFile::Create(dir.str(), "r", ".png", 0644, 1);
  ASSERT_TRUE(f);
  // EIO does not say that a feature is missing, so no other way or name is tried and the error is
  // returned.
  Result<std::string> path = f->Commit({refuse<EIO>, refuse<EIO>});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message,
            StrCat("rename ", dir.str(), "/r_1.png.tmp ", dir.str(), "/r_1.png: input/output error"));
  // `f` is still alive here, so the failed Commit itself has removed the temporary file.
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(ResultFileTest, UncommittedFileIsRemoved) {
  TempDir dir;
  {
    // The inner block ends the life of `f` without a commit, and its destructor deletes the
    // partial file.
    Result<ResultFile> f = ResultFile::Create(dir.str(), "p", ".jpg", 0644, 5);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("partial"));
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"p_5.jpg.tmp"});
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
  // Create does not make the folder; DownloadImage does that beforehand.
  Result<ResultFile> missing = ResultFile::Create((dir / "nope").string(), "p", ".jpg", 0644, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            StrCat("open ", (dir / "nope").string(), "/p_5.jpg.tmp: no such file or directory"));
}

TEST(ResultFileTest, FileBeingWrittenIsNoStaleFile) {
  TempDir dir;
  dir.Write("ai_result_7.gif.tmp", "left by a dead process");
  Result<ResultFile> f = ResultFile::Create(dir.str(), "ai_result", ".png", 0644, 5);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("partial"));
  // Two temporary files are there and only the abandoned one is removed. The other is held by `f`,
  // and its ending alone does not make it stale.
  EXPECT_EQ(RemoveStaleDownloadFiles(dir.str()), 1u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"ai_result_5.png.tmp"});
  // Closed before its commit, it is still held.
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(RemoveStaleDownloadFiles(dir.str()), 0u);
  // The commit still finds its temporary file, which a sweep after Close must not have taken.
  Result<std::string> path = f->Commit();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(ReadFile(*path), "partial");
  EXPECT_EQ(RemoveStaleDownloadFiles((dir / "missing").string()), 0u);
}

TEST(PathTest, CleanAndAbs) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Cleaning works on the text alone. An empty result becomes ".", a ".." at the root is dropped
  // ("/../a" gives "/a"), and one with nothing left to cancel stays: in "a/../.." the first
  // removes a and the second remains.
  const Case cases[] = {{"", "."},    {"/", "/"},        {"a/b/", "a/b"},       {"a//b", "a/b"},
                        {"./a", "a"}, {"a/../..", ".."}, {"/../a", "/a"},       {"/a/./b/../c", "/a/c"},
                        {"..", ".."}, {"a/..", "."},     {"../../x", "../../x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(AbsPath("/x/../y"), "/y");
  // A relative path is joined to the current folder and cleaned; the absolute one above is only
  // cleaned.
  EXPECT_EQ(AbsPath("sub/./f"), (fs::current_path() / "sub" / "f").string());
}

}  // namespace
}  // namespace sidecar
