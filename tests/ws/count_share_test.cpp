// A place in a shared count: taken once, given back exactly once, and handed on by a move.
#include <atomic>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "sidecar/ws/count_share.hpp"

namespace sidecar {
namespace {

// Watches the raw shared count while CountShare handles come and go: building one adds 1, and
// Release, destruction or being assigned over takes it off again. A handle tests false once it is
// released or moved from, and then gives nothing back.
TEST(CountShareTest, APlaceIsGivenBackExactlyOnce) {
  auto count = std::make_shared<std::atomic<int>>(0);
  {
    CountShare place(count);
    EXPECT_TRUE(place);
    EXPECT_EQ(*count, 1);
    place.Release();
    EXPECT_FALSE(place);
    EXPECT_EQ(*count, 0);
    place.Release();
    EXPECT_EQ(*count, 0);
  }
  EXPECT_EQ(*count, 0) << "a released place is not given back again when it goes";
  {
    CountShare place(count);
    EXPECT_EQ(*count, 1);
  }
  EXPECT_EQ(*count, 0) << "a place goes back when it goes";
}

TEST(CountShareTest, ACountedPlaceIsNotAddedAgain) {
  auto count = std::make_shared<std::atomic<int>>(1);
  {
    // The caller has already added the 1, so the handle only takes over giving it back.
    CountShare place(count, /*counted=*/true);
    EXPECT_EQ(*count, 1);
  }
  EXPECT_EQ(*count, 0);
}

TEST(CountShareTest, AMoveHandsThePlaceOnAndAnAssignmentGivesBackTheOldOne) {
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  CountShare a(first);
  CountShare moved(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(*first, 1);

  CountShare b(second);
  // Both counts are 1 before this line; afterwards second is 0 and first is still 1.
  b = std::move(moved);
  EXPECT_EQ(*second, 0) << "the place b held goes back";
  EXPECT_EQ(*first, 1) << "the moved place is held by b now";
  b.Release();
  EXPECT_EQ(*first, 0);
}

// Outliving whoever made the count is safe: the count is shared.
TEST(CountShareTest, APlaceOutlivesTheOwnerOfItsCount) {
  CountShare place;
  std::weak_ptr<std::atomic<int>> watch;
  {
    auto count = std::make_shared<std::atomic<int>>(0);
    watch = count;
    place = CountShare(count);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*watch.lock(), 1);
  // The place holds the last reference by now, so Release must drop the pointer as well as the
  // count.
  place.Release();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sidecar
