/*
 * Checks the image helpers from the outside: strict base64 coding, splitting of data URLs, choice
 * of the primary image among request parameters, and saving of decoded images under time-stamped
 * names. The groups build on each other, since base64 text is what the primary image lookup hands
 * back and what the save function takes in. Most tests are tables of input and expected output run
 * in a loop, with a scoped trace naming the failing row. The file tests work on real files in a
 * temporary folder and check what is left on disk as well as the returned result, because both
 * reading and saving have side effects there.
 */
#include "sidecar/providers/images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;

// Bad JSON is recorded as a non-fatal failure, since a fatal assertion needs a function that
// returns void. The caller then goes on with an empty object, so the test still fails but doesn't
// crash.
boost::json::object obj(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) ADD_FAILURE() << "bad test JSON: " << json;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

// The same length and seed give the same bytes on each run, so a failure can be repeated. The cast
// keeps the low 8 bits of each 32-bit number, which lets zero bytes and bytes above 127 occur.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Files in a folder, by name.
std::set<std::string> listDir(const fs::path& dir) {
  // A folder that can't be opened gives an empty set instead of an exception. An empty result
  // therefore doesn't prove that the folder exists; a test that cares has to check that
  // separately.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// ---- Base64 ----

TEST(Base64Test, EncodesStandardAlphabetWithPadding) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The first seven rows walk through the padding: one leftover byte gives two padding characters,
  // two give one, three give none. The last two rows pass an explicit length, which the zero bytes
  // need because a plain literal would end at the first one. Bytes fb ff bf split into the 6-bit
  // values 62, 63, 62, 63, hence "+/+/".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/"},  // the two non-alphanumeric characters
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64Encode(c.in), c.want);
    Result<std::string> back = Base64DecodeStrict(c.want);
    // This has to be fatal, because the next line dereferences the result, which holds no value on
    // failure.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  // Lengths around the fast path's 8-character groups and the tail handling.
  for (std::size_t n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    // Using the length as seed gives each length its own data. Lengths 0 to 69 cover all three
    // remainders modulo 3, and so all padding forms, with encoded texts of up to 92 characters.
    const std::string data = randomBytes(n, static_cast<unsigned>(n));
    Result<std::string> back = Base64DecodeStrict(Base64Encode(data));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
  }
  // Random data may miss some byte values, so this adds all 256 in order. As 256 is 85 * 3 + 1,
  // the text also ends in two padding characters.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64DecodeStrict(Base64Encode(all)), all);
}

TEST(Base64Test, DecodeSkipsLineBreaksAnywhere) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Breaks may split a group of four at any point, even inside the padding, without counting as
  // characters of the group. Text made only of breaks decodes to empty data and is no error.
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"}, {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"\nZ\rm\n9\nv", "foo"},  {"Zm8\n=", "fo"},
      {"Zg=\r\n=", "f"},  // between the two padding characters
      {"Zg==\n\n", "f"},        {"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = Base64DecodeStrict(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Base64Test, DecodeSkipsMimeStyleLineBreaks) {
  // Line breaks every 76 characters, as MIME writers produce, across the fast path's groups.
  const std::string data = randomBytes(10'000, 3);
  const std::string flat = Base64Encode(data);
  std::string wrapped;
  // 76 is 9 * 8 + 4, so a break cuts into an eight-character group rather than falling neatly
  // between two. The 10,000 bytes encode to 13,336 characters, which makes 175 full lines and a
  // last one of 36, also ended by a break.
  for (std::size_t i = 0; i < flat.size(); i += 76) wrapped.append(flat.substr(i, 76)).append("\r\n");
  Result<std::string> got = Base64DecodeStrict(wrapped);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, data);
}

TEST(Base64Test, DecodeRejectsAnythingElse) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // The offset tells what went wrong. A group that ends without its padding is reported at the
  // group's start, so "Zm9" gives 0. Padding that is begun but cut short is reported at the end of
  // the input, so "Zg=" gives 3. A character that is not allowed where it stands is reported at
  // its own position, as in "Z===" with 1. Offsets count bytes, not letters, and start at zero.
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},  // missing padding
      {"Zg", "illegal base64 data at input byte 0"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},  // one padding character short
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm9v=", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zg== x", "illegal base64 data at input byte 4"},
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // blanks are not skipped
      {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},
      {"Zm9vYmF-", "illegal base64 data at input byte 7"},  // URL-safe alphabet
      {"Zm9vYm_y", "illegal base64 data at input byte 6"},
      {"Zm9vYmFyZm9vYmFy!", "illegal base64 data at input byte 16"},
      {std::string_view("Zm9v\0Ymy", 8), "illegal base64 data at input byte 4"},
      {"Zm9v\xc3\xa9", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = Base64DecodeStrict(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  // Deep inside a long text, where the word-at-a-time path runs: the offset is still exact.
  for (std::size_t at : {1000u, 1001u, 1002u, 1003u, 3999u}) {
    SCOPED_TRACE(at);
    // 3000 bytes encode to exactly 4000 characters without padding. Offsets 1000 to 1003 hit each
    // of the four places in a group, and 3999 is the very last character.
    std::string text = Base64Encode(randomBytes(3000, 9));
    text[at] = '*';
    Result<std::string> got = Base64DecodeStrict(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, StrCat("illegal base64 data at input byte ", at));
  }
}

// ---- Data URLs ----

TEST(DataURLTest, Parse) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::string_view mime;
    std::string_view data;
  };
  // Text without the "data:" prefix passes through whole as data with no type, and that counts as
  // success, even when empty. With the prefix a comma is required: the type runs up to the first
  // semicolon or comma, and the data is all that follows the first comma. A missing comma is the
  // one way to fail here.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", true, "image/png", "AAAA"},
      {"data:;base64,AAAA", true, "", "AAAA"},
      {"data:image/webp,AA,BB", true, "image/webp", "AA,BB"},  // later commas belong to the data
      {"data:image/png;base64,", true, "image/png", ""},
      {"data:,x", true, "", "x"},
      {"data:image/png;charset=x;base64, A%20B ", true, "image/png", " A%20B "},  // never decoded or trimmed
      {"data:image/png;base64AAAA", false, "", ""},
      {"data:", false, "", ""},
      {"AAAA", true, "", "AAAA"},                                          // bare base64
      {"DATA:image/png;base64,AA", true, "", "DATA:image/png;base64,AA"},  // the prefix is lower case only
      {"", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    DataURL got = ParseDataURL(c.raw);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.mimeType, c.mime);
    EXPECT_EQ(got.data, c.data);
  }
}

// ---- Primary image ----

class PrimaryImageTest : public ::testing::Test {
 protected:
  TempDir dir;

  // A hand-off file; its JSON-escaped path for the parameters.
  std::string handOff(std::string_view name, std::string_view content) { return dir.Write(name, content).string(); }
};

TEST_F(PrimaryImageTest, SourcesInOrder) {
  struct Case {
    const char* name;
    std::string json;
    const char* data;
    const char* mime;
  };
  // Only the first row names this file, and its lookup deletes it. The four bytes 89 50 4e 47
  // encode to "iVBORw==", and the type is still expected to be jpeg, so the content is not
  // inspected to find it.
  const std::string png = handOff("in.png", "\x89PNG");
  // The rows fix the order imagePath, imageData, imageBase64, referenceFile. An empty string or a
  // value of the wrong kind counts as absent and lets the next source have its turn, while a
  // string of spaces counts as present. The mimeType parameter is trimmed and applies to the two
  // inline sources; a referenceFile takes its type from its own data URL. When no type is found,
  // image/jpeg is used.
  const Case cases[] = {
      {"file wins over data, typed as jpeg", StrCat(R"({"imagePath":")", png, R"(","imageData":"QQ=="})"),
       "iVBORw==", "image/jpeg"},
      {"imageData with its type", R"({"imageData":"QUJD","mimeType":" image/png "})", "QUJD", "image/png"},
      {"imageData blank type", R"({"imageData":"QUJD","mimeType":"   "})", "QUJD", "image/jpeg"},
      {"imageData wrong-kind type", R"({"imageData":"QUJD","mimeType":5})", "QUJD", "image/jpeg"},
      {"imageData of spaces, untrimmed", R"({"imageData":"   "})", "   ", "image/jpeg"},
      {"imageData before imageBase64", R"({"imageData":"AA","imageBase64":"BB"})", "AA", "image/jpeg"},
      {"empty imageData is absent", R"({"imageData":"","imageBase64":"BB"})", "BB", "image/jpeg"},
      {"wrong-kind imageData is absent", R"({"imageData":7,"imageBase64":"BB","mimeType":"image/webp"})", "BB",
       "image/webp"},
      {"imageBase64 before referenceFile", R"({"imageBase64":"BB","referenceFile":"data:image/png,CC"})", "BB",
       "image/jpeg"},
      {"referenceFile data URL", R"({"referenceFile":"data:image/png;base64,AAAA"})", "AAAA", "image/png"},
      {"referenceFile without type", R"({"referenceFile":"data:;base64,AAAA"})", "AAAA", "image/jpeg"},
      {"referenceFile bare base64", R"({"referenceFile":"AAAA","mimeType":"image/png"})", "AAAA", "image/jpeg"},
      {"missing file, data used", StrCat(R"({"imagePath":")", (dir / "nope.png").string(), R"(","imageData":"QQ=="})"),
       "QQ==", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PrimaryImage> got = GetPrimaryImageData(obj(c.json));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->data, c.data);
    EXPECT_EQ(got->mimeType, c.mime);
  }
  EXPECT_FALSE(fs::exists(png)) << "the hand-off file is consumed";
}

TEST_F(PrimaryImageTest, HandOffFileIsReadWholeAndDeleted) {
  // The size is one byte more than a multiple of 3 and of 1 MiB, so the encoder has a tail to pad
  // and a reader working in even blocks is left with a final short one.
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 1, 7);
  const std::string path = handOff("big.bin", bytes);
  boost::json::object params;
  // An uncleaned path still names the file.
  params["imagePath"] = (dir.path() / "." / "sub" / ".." / "big.bin").string();
  // The folder has to exist before the lookup, because the system resolves "sub/.." step by step
  // and would fail on a missing "sub" if the path were opened as given.
  fs::create_directory(dir / "sub");
  Result<PrimaryImage> got = GetPrimaryImageData(params);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->data, Base64Encode(bytes));
  EXPECT_EQ(*Base64DecodeStrict(got->data), bytes);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PrimaryImageTest, Failures) {
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "emptyfolder");
  // Opening a pipe for reading normally blocks until a writer appears. No writer ever comes here,
  // so an implementation that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string victim = handOff("private.png", "private");
  fs::create_symlink(victim, dir / "link.png");
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  const std::string missing = (dir / "gone.png").string();
  // A file error is reported only when no later source helps: with nothing else given it is the
  // final message, but an invalid referenceFile replaces it. The folder row shows that a trailing
  // slash is dropped from both the base name and the path. In the last row JSON turns the escaped
  // quote into a plain one; the message escapes it again in the quoted base name but not in the
  // full path.
  const Case cases[] = {
      {"nothing", "{}", "missing primary image data"},
      {"all blank or wrong kind", R"({"imagePath":"","imageData":"","imageBase64":null,"referenceFile":1})",
       "missing primary image data"},
      {"missing file only", StrCat(R"({"imagePath":")", missing, R"("})"),
       StrCat(R"(read image file "gone.png": open )", missing, ": no such file or directory")},
      {"folder", StrCat(R"({"imagePath":")", (dir / "folder/").string(), R"("})"),
       StrCat(R"(read image file "folder": read )", (dir / "folder").string(), ": is a directory")},
      {"fifo is refused, not waited on", StrCat(R"({"imagePath":")", (dir / "pipe").string(), R"("})"),
       StrCat(R"(read image file "pipe": read )", (dir / "pipe").string(), ": not a regular file")},
      {"a link is neither followed nor removed", StrCat(R"({"imagePath":")", (dir / "link.png").string(), R"("})"),
       StrCat(R"(read image file "link.png": open )", (dir / "link.png").string(), ": is a symbolic link")},
      {"bad data URL", R"({"referenceFile":"data:image/png;base64AAAA"})", "invalid referenceFile data URL"},
      {"bad data URL wins over file error",
       StrCat(R"({"imagePath":")", missing, R"(","referenceFile":"data:nocomma"})"), "invalid referenceFile data URL"},
      {"quoted base name", StrCat(R"({"imagePath":")", (dir / "a\\\"b.png").string(), R"("})"),
       StrCat(R"(read image file "a\"b.png": open )", (dir / "a\"b.png").string(), ": no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PrimaryImage> got = GetPrimaryImageData(obj(c.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder")) << "a folder named as hand-off file is never removed";
  EXPECT_TRUE(fs::is_fifo(dir / "pipe")) << "only a regular file is the application's hand-off";
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  // The link surviving is not enough. Its target must be unchanged too, since reading through the
  // link could have consumed the file behind it.
  EXPECT_EQ(testing::ReadFile(victim), "private");
}

TEST_F(PrimaryImageTest, UnreadableFileIsDeletedAndOtherSourceUsed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their permissions";
  const std::string path = handOff("secret.png", "x");
  // Removing all permissions makes the open fail, yet the file can still be deleted, because
  // deletion needs write access to the folder and not to the file. The lookup must therefore clean
  // up even after a failed read.
  fs::permissions(path, fs::perms::none);
  Result<PrimaryImage> got = GetPrimaryImageData(obj(StrCat(R"({"imagePath":")", path, R"(","imageBase64":"QQ=="})")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "QQ==");
  EXPECT_FALSE(fs::exists(path));
}

// ---- Saving base64 images ----

class SaveImageTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(SaveImageTest, ExtensionFollowsMimeType) {
  struct Case {
    const char* mime;
    const char* ext;
  };
  // Case is ignored, three spellings of the JPEG type share ".jpg", and anything not recognised,
  // including gif and an empty type, falls back to ".png".
  const Case cases[] = {{"image/JPEG", ".jpg"},
                        {"image/jpg", ".jpg"},
                        {"image/pjpeg", ".jpg"},
                        {"image/webp", ".webp"},
                        {"IMAGE/WEBP", ".webp"},
                        {"image/gif", ".png"},
                        {"", ".png"},
                        {"image/png", ".png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    Result<DownloadedFile> got = SaveBase64Image("aGVsbG8=", c.mime, dir.str(), "gemini_generated");
    ASSERT_TRUE(got) << got.error().message;
    // The trailing backslash joins with the dot of the extension, giving for example "\.jpg", so
    // the dot matches only itself. The matcher must cover the whole path, which rules out extra
    // text after the extension.
    EXPECT_THAT(got->Path, MatchesRegex(StrCat(".*/gemini_generated_[0-9]+\\", c.ext)));
    // The size is that of the decoded image: 5 bytes for "hello", not the 8 characters of base64.
    EXPECT_EQ(got->Size, 5);
    EXPECT_EQ(ReadFile(got->Path), "hello");
  }
}

TEST_F(SaveImageTest, NameIsSaveTimeInMilliseconds) {
  using namespace std::chrono;
  // The clock is read on both sides of the call and cut to milliseconds like the name, so the
  // stamp must lie between the two values, both included.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  Result<DownloadedFile> got = SaveBase64Image("aGk=", "image/png", dir.str(), "p");
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(got) << got.error().message;
  const std::string name = fs::path(got->Path).filename().string();
  ASSERT_THAT(name, MatchesRegex("p_[0-9]+\\.png"));
  // Skips the two characters "p_"; the conversion then stops by itself at the dot of ".png".
  const long long stamp = std::stoll(name.substr(2));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{name}) << "no temporary file stays";
  EXPECT_EQ(fs::status(got->Path).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(SaveImageTest, CreatesFolderAndReturnsAbsolutePath) {
  // A relative folder under the working directory, nested two levels deep.
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir.path());
  Result<DownloadedFile> got = SaveBase64Image("aGk=", "image/png", "a/b/../c", "p");
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test early and strand later tests in this folder.
  fs::current_path(oldCwd);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(fs::path(got->Path).is_absolute());
  // The ".." is resolved away in the returned path: "a/b/../c" becomes "a/c" below the working
  // directory at the time of the save.
  EXPECT_EQ(fs::path(got->Path).parent_path(), dir.path() / "a" / "c");
  EXPECT_EQ(ReadFile(got->Path), "hi");
}

TEST_F(SaveImageTest, SameMillisecondSavesNeverShareAFile) {
  // Many writers at once land in few milliseconds; each must get a file of its own, complete.
  constexpr int kWriters = 16;
  // The vector has its full size before the threads start, so each writer assigns only its own
  // element and no lock is needed.
  std::vector<Result<DownloadedFile>> results(kWriters);
  // Each payload has its own seed and length, from 4096 to 4111 bytes, so a file that was mixed up
  // or cut short shows in the comparison.
  std::vector<std::string> payloads;
  for (int i = 0; i < kWriters; ++i) payloads.push_back(randomBytes(4096 + static_cast<std::size_t>(i), i));
  {
    // The threads are joined when this vector is destroyed at the end of the block. The checks
    // below rely on that, as they read the results without further synchronisation.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        results[i] = SaveBase64Image(Base64Encode(payloads[i]), "image/png", dir.str(), "gemini_generated");
      });
  }
  std::set<std::string> paths;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message;
    // A set drops duplicates, so it reaches 16 entries only if no two writers were given the same
    // path.
    paths.insert(results[i]->Path);
    EXPECT_EQ(ReadFile(results[i]->Path), payloads[i]);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(listDir(dir.path()).size(), static_cast<std::size_t>(kWriters)) << "no temporary files stay";
}

TEST_F(SaveImageTest, ExistingFileIsNeverReplaced) {
  // A file already holds the name of the current millisecond and the next few ones.
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Takes the names for now to now + 49 ms, so a save that starts within that time finds its first
  // choice in use and must settle on a free name.
  for (int i = 0; i < 50; ++i) dir.Write(StrCat("p_", now + i, ".png"), "old");
  Result<DownloadedFile> got = SaveBase64Image("bmV3", "image/png", dir.str(), "p");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ReadFile(got->Path), "new");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFile(dir / StrCat("p_", now + i, ".png")), "old");
}

TEST_F(SaveImageTest, Failures) {
  dir.Write("file", "x");
  struct Case {
    const char* name;
    std::string data;
    std::string cacheDir;
    std::string error;
  };
  // The first two rows share one folder, so the second also shows that an existing folder is
  // accepted. In the last two rows the message names the existing file both times, as that is the
  // path component that can't serve as a folder.
  const Case cases[] = {
      {"invalid base64", "aGk", (dir / "new").string(), "decode base64 image: illegal base64 data at input byte 0"},
      {"url-safe base64", "a-k=", (dir / "new").string(), "decode base64 image: illegal base64 data at input byte 1"},
      {"cache dir is a file", "aGk=", (dir / "file").string(),
       StrCat("create cache dir: mkdir ", (dir / "file").string(), ": not a directory")},
      {"cache dir below a file", "aGk=", (dir / "file" / "sub").string(),
       StrCat("create cache dir: mkdir ", (dir / "file").string(), ": not a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DownloadedFile> got = SaveBase64Image(c.data, "image/png", c.cacheDir, "p");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
  // The decode failure happened after the folder was made; no file was written into it.
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  // The folder check above is needed first, because listing a missing folder would look empty as
  // well.
  EXPECT_TRUE(listDir(dir / "new").empty());
}

TEST_F(SaveImageTest, UnwritableFolderFailsWithoutLeftovers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(dir / "ro");
  // Read and execute rights still let the folder be entered and listed, but creating a file in it
  // fails.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  Result<DownloadedFile> got = SaveBase64Image("aGk=", "image/png", (dir / "ro").string(), "p");
  // Access is restored before the assertions, so a failed one can't leave a read-only folder
  // behind.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(got);
  // The message is checked in two parts, which leaves the file name with its unpredictable time
  // stamp out of the comparison.
  EXPECT_THAT(got.error().message, StartsWith("write image file: "));
  EXPECT_THAT(got.error().message, HasSubstr("permission denied"));
  EXPECT_TRUE(listDir(dir / "ro").empty());
}

}  // namespace
}  // namespace sidecar
