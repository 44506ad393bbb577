#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale {
namespace {

// A pipe whose write end is handed to the code under test; the read end sees end-of-file
// exactly when every write descriptor has been closed.
struct Pipe {
  Pipe() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end = fds[1];
  }
  // True once the write end is closed: a non-blocking read then sees end-of-file instead
  // of "would block".
  bool write_end_closed() const {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    char c;
    return ::read(read_end.get(), &c, 1) == 0;
  }
  UniqueFd read_end;
  int write_end = -1;
};

TEST(UniqueFd, ClosesWhenDestroyed) {
  Pipe p;
  {
    const UniqueFd fd(p.write_end);
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(static_cast<bool>(fd));
    EXPECT_EQ(fd.get(), p.write_end);
    EXPECT_FALSE(p.write_end_closed());
  }
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFd, MoveHandsOwnershipOver) {
  Pipe p;
  UniqueFd a(p.write_end);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(b.get(), p.write_end);

  UniqueFd c;
  c = std::move(b);
  EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(p.write_end_closed());
  c = UniqueFd();
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
  Pipe p;
  int raw;
  {
    UniqueFd fd(p.write_end);
    raw = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
  }
  EXPECT_EQ(raw, p.write_end);
  EXPECT_FALSE(p.write_end_closed());
  ::close(raw);
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
  Pipe first;
  Pipe second;
  UniqueFd fd(first.write_end);
  fd.reset(second.write_end);
  EXPECT_TRUE(first.write_end_closed());
  EXPECT_FALSE(second.write_end_closed());
  fd.reset();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(second.write_end_closed());
}

TEST(UniqueFd, CloseReportsAndForgets) {
  Pipe p;
  UniqueFd fd(p.write_end);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(p.write_end_closed());
  EXPECT_EQ(fd.close(), 0);  // nothing left to close
}

TEST(UniqueFd, NegativeMeansNone) {
  const UniqueFd fd(-5);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace brimvale
