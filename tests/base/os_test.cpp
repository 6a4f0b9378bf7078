/*
 * Checks the thin layer over system calls: descriptor ownership, whole reads and writes, folder
 * creation, finding the user behind a TCP connection, and taking over hand-off files. The tests
 * act on real pipes, files and loopback sockets, and compare results with what the system itself
 * reports. Failures are checked down to the errno or the exact message. One case, a folder owned
 * by another user, runs only as root.
 */
#include "sidecar/base/os.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace sidecar {
namespace {

using testing::TempDir;

// F_GETFD changes nothing and fails on a number that is not open, which makes it a harmless probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OsTest, UniqueFdClosesOnceWhereverItsOwnershipEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int raw = fds[0];
  {
    // Ownership passes from first to second to third, and each source is left empty. The
    // descriptor must therefore survive both moves and be closed once, when third goes out of
    // scope.
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
  }
  // Checked before anything else is opened, since the system may give a freed number to the next
  // descriptor.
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
  // The buffer's starting size is only a guess at the file's length. Empty, too small, exact and
  // too large must all end with the same text, so no '?' filler may remain and the surplus of 100
  // has to be cut off.
  for (std::size_t guess : {std::size_t{0}, std::size_t{10}, text.size(), text.size() + 100}) {
    SCOPED_TRACE(guess);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string got(guess, '?');
    EXPECT_EQ(ReadAll(fd.Get(), got), 0);
    EXPECT_EQ(got, text);
  }
  UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is open, but not for writing; write reports that as EBADF, the same errno as
  // for the invalid number -1 below.
  EXPECT_EQ(WriteAll(readOnly.Get(), "y").err, EBADF);
  std::string buf;
  EXPECT_EQ(ReadAll(-1, buf), EBADF);
}

TEST(OsTest, MkdirAllCreatesParentsAndRefusesWhatIsInTheWay) {
  TempDir dir;
  // The doubled slash and the one at the end must not count as folders with empty names.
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
  // The length is passed explicitly because a plain literal would end at the NUL. A system call
  // would also stop there and create "a", so such a path is refused.
  const Status nul = MkdirAll(std::string("a\0b", 3), 0755);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message.ends_with(": invalid argument")) << nul.error().message;
}

// A connected pair on loopback; `client` is the end a connecting program holds.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  Ipv4End clientEnd, serverEnd;
  // Port 0 lets the system choose a free port, and getsockname then tells which. If a step fails,
  // the constructor returns early and server stays -1, which the test asserts on first.
  LoopbackPair() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    // Ends are kept in host byte order: INADDR_LOOPBACK already is, and the port is converted with
    // ntohs.
    serverEnd = {INADDR_LOOPBACK, ntohs(at.sin_port)};
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(client, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    clientEnd = {INADDR_LOOPBACK, ntohs(at.sin_port)};
    // One thread is enough, because connect completes as soon as the connection is queued at the
    // listener, before it is accepted.
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    // Members still at -1 were never opened and are skipped.
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(OsTest, TheOwnerOfALoopbackConnectionIsFoundEitherWay) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0);
  using Lookup = Result<uid_t> (*)(Ipv4End, Ipv4End);
  // All three ways of looking up the owner must agree. The last also accepts a table path, so a
  // lambda leaves that argument out to fit the common signature.
  const Lookup lookups[] = {&TcpSocketOwner, &TcpSocketOwnerByNetlink,
                            [](Ipv4End l, Ipv4End r) { return TcpSocketOwnerByProcFile(l, r); }};
  for (const Lookup lookup : lookups) {
    const auto owner = lookup(pair.clientEnd, pair.serverEnd);
    ASSERT_TRUE(owner.has_value()) << owner.error().message;
    EXPECT_EQ(*owner, ::geteuid());
    // Ends that name no connection: the ports swapped, or a port nothing uses.
    EXPECT_FALSE(lookup(pair.serverEnd, {INADDR_LOOPBACK, 1}).has_value());
  }
}

TEST(OsTest, TheProcTableIsReadByBothEndsOfEachLine) {
  TempDir dir;
  // Two connections of other users between the same hosts; the one asked for is the second.
  const auto table = dir.Write("tcp",
                               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n"
                               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                               "1000        0 1 1 0000000000000000 100 0 0 10 0\n"
                               "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  "
                               "1001        0 2 1 0000000000000000 20 4 30 10 -1\n"
                               "   2: 0100007F:D432 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 "
                               "65534        0 3 1 0000000000000000 20 4 30 10 -1\n");
  const auto owner = TcpSocketOwnerByProcFile({INADDR_LOOPBACK, 0xD432}, {INADDR_LOOPBACK, 0x1F90}, table.string());
  ASSERT_TRUE(owner.has_value()) << owner.error().message;
  EXPECT_EQ(*owner, 65534U);
  // With the ends swapped no row fits: the listening row has local port 1F90, but its remote end
  // is all zeros.
  const auto none = TcpSocketOwnerByProcFile({INADDR_LOOPBACK, 0x1F90}, {INADDR_LOOPBACK, 0xD432}, table.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
}

TEST(OsTest, AFolderOfOurOwnIsMadePrivateAndNoOtherIsTaken) {
  TempDir dir;
  // The parent "a" does not exist either, so it has to be created on the way.
  const std::string fresh = dir.str() + "/a/cache";
  ASSERT_TRUE(MakeOwnFolder(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;       // -1: this user
    std::string says;  // empty: taken
  } cases[] = {
      {"private", 0700, static_cast<uid_t>(-1), ""},
      {"shared but for reading", 0755, static_cast<uid_t>(-1), ""},
      {"writable by all, sticky", 01777, static_cast<uid_t>(-1), ""},
      {"writable by all", 0777, static_cast<uid_t>(-1), "is writable by other users"},
      {"another user's", 0700, 65534, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.str() + "/" + c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The mode is set separately because mkdir applies the umask, which would usually clear the
    // write bits that some cases need.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      if (::geteuid() != 0) continue;  // only root can give a folder away
      // A group of -1 tells chown to leave the group unchanged.
      ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    const Status taken = MakeOwnFolder(folder);
    if (c.says.empty()) {
      EXPECT_TRUE(taken) << taken.error().message;
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message, "folder " + folder + " " + c.says);
      EXPECT_EQ(taken.error().code, ErrorCode::Internal);
    }
  }
}

TEST(OsTest, OnlyARegularHandOffFileIsReadAndRemoved) {
  TempDir dir;
  const auto victim = dir.Write("victim", "private");
  const std::string regular = dir.Write("regular", "image").string();
  const std::string link = dir.str() + "/link";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string folder = dir.str() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string fifo = dir.str() + "/fifo";
  // A normal open of a FIFO for reading waits for a writer, and none ever comes here, so the call
  // has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto taken = TakeHandOffFile(regular);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, "image");
  EXPECT_NE(::access(regular.c_str(), F_OK), 0) << "consumed";

  // The path is held by reference, so the strings above must outlive this array.
  struct Case {
    const std::string& path;
    std::string says;
  } refused[] = {
      {link, "open " + link + ": is a symbolic link"},
      {folder, "read " + folder + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto got = TakeHandOffFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.says);
    struct stat st {};
    // lstat looks at the entry itself, so for the link it shows that the link remains and not
    // merely its target.
    EXPECT_EQ(::lstat(c.path.c_str(), &st), 0) << "left where it was";
  }
  EXPECT_EQ(testing::ReadFile(victim), "private");
}

}  // namespace
}  // namespace sidecar
