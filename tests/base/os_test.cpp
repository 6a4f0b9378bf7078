#include "sidecar/base/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace sidecar {
namespace {

using testing::TempDir;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OsTest, UniqueFdClosesOnceWhereverItsOwnershipEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int raw = fds[0];
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd writer(fds[1]);
  EXPECT_EQ(writer.Close(), 0);
  EXPECT_FALSE(writer);
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_EQ(writer.Close(), 0);  // closing again touches no descriptor
}

TEST(OsTest, WriteAllAndReadAllMoveWholeTextsAndReportErrno) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  const std::string text(200 * 1024 + 7, 'x');  // larger than one growth step of ReadAll
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const WriteOutcome out = WriteAll(fd.Get(), text);
    EXPECT_EQ(out.written, text.size());
    EXPECT_EQ(out.err, 0);
  }
  for (std::size_t guess : {std::size_t{0}, std::size_t{10}, text.size(), text.size() + 100}) {
    SCOPED_TRACE(guess);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string got(guess, '?');
    EXPECT_EQ(ReadAll(fd.Get(), got), 0);
    EXPECT_EQ(got, text);
  }
  UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(WriteAll(readOnly.Get(), "y").err, EBADF);
  std::string buf;
  EXPECT_EQ(ReadAll(-1, buf), EBADF);
}

TEST(OsTest, MkdirAllCreatesParentsAndRefusesWhatIsInTheWay) {
  TempDir dir;
  const std::string nested = (dir / "a/b//c/").string();
  ASSERT_TRUE(MkdirAll(nested, 0755));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(MkdirAll(nested, 0755));  // existing: no error

  const std::string file = dir.Write("file", "x").string();
  const Status blocked = MkdirAll(file + "/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "mkdir " + file + ": not a directory");
  const Status nul = MkdirAll(std::string("a\0b", 3), 0755);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.ends_with(": invalid argument")) << nul.error().message;
}

}  // namespace
}  // namespace sidecar
