#include "brimvale/base/prefault.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace brimvale {
namespace {

// Readying memory never changes what it holds: spans inside one page, ones that start and end
// mid-page around other data, and ones large enough for huge pages.
TEST(Prefault, ContentsAndNeighboursStayAsTheyWere) {
  struct Case {
    std::size_t offset;
    std::size_t size;
  };
  const Case cases[] = {{0, 0}, {5, 100}, {4000, 200}, {17, 5 * 1024 * 1024 + 333}, {0, 8 * 1024 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> buffer(c.offset + c.size + 4096);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::vector<std::uint8_t> before = buffer;
    prefault_for_write(buffer.data() + c.offset, c.size);
    EXPECT_EQ(buffer, before);
    prefault_for_reading(buffer.data() + c.offset, c.size);
    EXPECT_EQ(buffer, before);
  }
  prefault_for_write(nullptr, 100);
  prefault_for_reading(nullptr, 100);
}

// Shared memory readied here shows what another mapping of it writes, before and after.
TEST(Prefault, SharedMemoryStaysShared) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const int id = ::shmget(IPC_PRIVATE, kSize, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto* mine = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
  auto* other = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
  ::shmctl(id, IPC_RMID, nullptr);
  ASSERT_NE(mine, reinterpret_cast<std::uint8_t*>(-1));
  ASSERT_NE(other, reinterpret_cast<std::uint8_t*>(-1));
  other[10] = 42;
  prefault_for_reading(mine, kSize);
  EXPECT_EQ(mine[10], 42);
  std::memset(other, 0x5a, kSize);
  EXPECT_EQ(mine[0], 0x5a);
  EXPECT_EQ(mine[kSize - 1], 0x5a);
  ::shmdt(mine);
  ::shmdt(other);
}

}  // namespace
}  // namespace brimvale
