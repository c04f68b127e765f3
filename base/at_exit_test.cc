/*
 * Checks callback order and scope nesting through a vector to which each callback appends its
 * number, and the fatal path when no scope exists.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(AtExitManagerTest, RunsCallbacksNewestFirstAndRestoresThePreviousScope) {
  std::vector<int> order;
  AtExitManager outer;
  AtExitManager::RegisterCallback([&] { order.push_back(1); });
  {
    AtExitManager inner;
    AtExitManager::RegisterCallback([&] { order.push_back(2); });
    AtExitManager::RegisterCallback([&] { order.push_back(3); });
  }
  // Leaving the block ran 3 and then 2; callback 1 belongs to the outer scope and is still
  // waiting.
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

// Needs a process with no live scope, since one would accept the callback and nothing would die.
TEST(AtExitManagerDeathTest, UseWithoutAScopeIsFatal) {
  EXPECT_DEATH(AtExitManager::RegisterCallback([] {}),
               "Tried to RegisterCallback without an AtExitManager");
  EXPECT_DEATH(AtExitManager::ProcessCallbacksNow(),
               "Tried to ProcessCallbacksNow without an AtExitManager");
}

}  // namespace
}  // namespace base
