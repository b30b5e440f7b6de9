/*
 * Checks a store that keeps one shared value per type. The first manage() of a type returns true
 * and its value stays; later calls for that type return false and change nothing. get() and
 * try_get() then find the value by type alone, with const ignored.
 */
#include "shell/managed_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenlo::testing_only::mf {
// The death test below matches this type's qualified name, so a rename here or of its namespace
// must be made there too.
struct Handler {
  int value = 0;
};
}  // namespace quenlo::testing_only::mf

namespace quenlo::shell {
namespace {

using testing_only::mf::Handler;

struct Other {
  std::string name;
};

TEST(ManagedState, KeepsTheFirstValueOfEachType) {
  ManagedState state;
  auto first = std::make_shared<Handler>(Handler{1});
  EXPECT_TRUE(state.manage(first));
  EXPECT_FALSE(state.manage(std::make_shared<Handler>(Handler{2})));
  EXPECT_TRUE(state.manage(std::make_shared<Other>(Other{"x"})));

  EXPECT_EQ(state.get<Handler>(), first);
  EXPECT_EQ(state.get<Handler>()->value, 1);
  EXPECT_EQ(state.get<Other>()->name, "x");
}

TEST(ManagedState, TryGetToleratesAbsence) {
  ManagedState state;
  EXPECT_EQ(state.try_get<Handler>(), nullptr);
  // A null pointer is refused and leaves the type's place free, so the value 5 can still be
  // registered below.
  EXPECT_FALSE(state.manage(std::shared_ptr<Handler>()));
  EXPECT_EQ(state.try_get<Handler>(), nullptr);
  state.manage(std::make_shared<Handler>(Handler{5}));
  ASSERT_NE(state.try_get<Handler>(), nullptr);
  EXPECT_EQ(state.try_get<Handler>()->value, 5);
}

TEST(ManagedState, ConstTypesShareTheEntryOfTheirType) {
  ManagedState state;
  EXPECT_TRUE(state.manage(std::make_shared<const Other>(Other{"config"})));
  EXPECT_FALSE(state.manage(std::make_shared<Other>(Other{"later"})));
  EXPECT_EQ(state.get<const Other>()->name, "config");
}

TEST(ManagedState, OneOfManyConcurrentRegistrationsWins) {
  ManagedState state;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Whether it won or lost, a thread whose manage() has returned must find a value from then
      // on.
      if (state.manage(std::make_shared<Handler>(Handler{i}))) taken++;
      for (int k = 0; k < 1000; ++k) ASSERT_NE(state.try_get<Handler>(), nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST(ManagedStateDeathTest, GetOfAnUnregisteredTypeStopsNamingTheType) {
  // The threadsafe style runs the test program anew for the dying statement instead of only
  // forking a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManagedState state;
  EXPECT_DEATH(state.get<Handler>(), "^state\\(\\) called before manage\\(\\) for quenlo::testing_only::mf::Handler\n");
}

}  // namespace
}  // namespace quenlo::shell
