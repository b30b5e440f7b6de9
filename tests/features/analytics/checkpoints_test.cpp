/*
 * Checks the life of the startup checkpoint store: what is recorded before its creation is lost,
 * creation adds an entry of its own, and taking the map closes the store for good.
 */
#include "features/analytics/checkpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quenlo::features::analytics {
namespace {

// ctest runs each test in its own process, so each starts with no store.

TEST(StartupCheckpoints, LostBeforeTheStoreExists) {
  record_startup_checkpoint("early");
  EXPECT_FALSE(take_startup_checkpoints().has_value());
  create_startup_checkpoints();
  auto map = take_startup_checkpoints();
  ASSERT_TRUE(map.has_value());
  // The single entry is "entrypoint", which creation itself puts in.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->count("early"), 0u);
}

TEST(StartupCheckpoints, EntrypointIsAbsoluteOthersRelative) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  create_startup_checkpoints();
  create_startup_checkpoints();  // a second creation changes nothing
  record_startup_checkpoint("frontend-ready");
  record_startup_checkpoint("frontend-entrypoint");
  record_startup_checkpoint("frontend-ready");
  auto map = take_startup_checkpoints();
  ASSERT_TRUE(map.has_value());
  // The repeated "frontend-ready" shares one key, so three records and the built-in entry give
  // three in all.
  EXPECT_EQ(map->size(), 3u);
  const auto entry = map->at("entrypoint");
  // The process started before this test read the clock; the margin allows for up to one second
  // between them.
  EXPECT_GE(entry, static_cast<CheckpointMillis>(before) - 1000);
  EXPECT_EQ(static_cast<unsigned __int128>(entry), process_start_time_millis());
  // Durations, not times: far below the epoch value.
  EXPECT_GE(map->at("frontend-ready"), 0);
  EXPECT_LT(map->at("frontend-ready"), entry / 2);
  EXPECT_LT(map->at("frontend-entrypoint"), entry / 2);
}

TEST(StartupCheckpoints, ReportedOnceThenClosed) {
  create_startup_checkpoints();
  ASSERT_TRUE(take_startup_checkpoints().has_value());
  record_startup_checkpoint("late");
  // Empty although "late" was recorded after the first take.
  EXPECT_FALSE(take_startup_checkpoints().has_value());
}

}  // namespace
}  // namespace quenlo::features::analytics
