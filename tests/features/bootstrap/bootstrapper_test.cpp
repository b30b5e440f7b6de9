// The bootstrapper over a real key-value table with scripted features: one run
// however many callers initialise, the statuses of a run, and what a failed
// critical stage leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "features/bootstrap/bootstrap_support.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::features::bootstrap::test {
namespace {

using F = FeatureId;

// Each test gets its own temporary directory, key-value database, log and run counter. Runs go on
// the workers of rt_ while the test thread watches from outside: statuses and reports through
// app_, routine starts through log, and the number of runs through builds. A test steers a run by
// giving a script a wait_for entry and recording that entry once the run should go on.
class BootstrapperTest : public BootstrapFixture {
 protected:
  // The body runs after db has been constructed, so the folder has to exist by the first use of
  // the database, not when KvDatabase is built.
  BootstrapperTest() { std::filesystem::create_directories(dir.path() / "databases_sqlite"); }

  // A bootstrapper whose runs use `scripts`; counts how many runs built them.
  Bootrstrapper make(std::vector<Script> scripts) {
    // The log and the counter are captured as shared pointers, so they live as long as the factory
    // does. The scripts are copied into new delegates on each call, so one bootstrapper can run
    // them again.
    auto factory = [scripts = std::move(scripts), log = log, builds = builds](shell::App&) {
      ++*builds;
      return delegates_of(scripts, log);
    };
    // Returned as a prvalue: the bootstrapper is built straight in the caller's variable and is
    // not moved.
    return Bootrstrapper(app_, storage::Storage::create(db, "bootstrapper").value(), factory);
  }

  // Waits (bounded) until no run is under way.
  void wait_until_idle(const Bootrstrapper& b) {
    // The steady clock keeps the bound intact when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (b.run_active() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Reports a run that outlasts the guard. ASSERT leaves just this helper, so the calling test
    // carries on after a failure.
    ASSERT_FALSE(b.run_active());
  }

  // Reads the table itself rather than the bootstrapper's answer. It blocks on a worker's result,
  // so call it from the test thread.
  bool stored_cached(const Bootrstrapper& b) { return block_on(b.storage().get_cached_validation_success()).value(); }

  // Keep this order: db is built from dir and secure, and members are destroyed in reverse, so the
  // database goes before its directory.
  sql_test::TempDir dir;
  std::shared_ptr<service::secure_storage::SecureStorage> secure =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  service::kv_store::KvDatabase db{dir / "databases_sqlite/stores.db", false,
                                   {service::sql::encryption_key::DatabaseEncryptionKey(), secure, {}}};
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Atomic because the test thread may read it while a run is counting.
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
};

TEST_F(BootstrapperTest, TwoInitialiseCallsAtOnceStartOneRun) {
  // The run holds in its critical stage until both calls have answered.
  auto b = make({{F::RemoteConfigManifest, {}, Outcome::Succeed, "release"}});
  // start() gives back a future without waiting, so both calls can be in flight on the workers
  // together.
  auto first = start(b.initialise());
  auto second = start(b.initialise());
  // The routine is still held by "release" here, so an answer at this point shows that initialise
  // does not wait for its run.
  auto a1 = first.get();
  auto a2 = second.get();
  ASSERT_TRUE(a1) << a1.error().render();
  ASSERT_TRUE(a2) << a2.error().render();
  // Nothing has been stored in the fresh table yet, so both calls answer with no cached success.
  EXPECT_FALSE(*a1);
  EXPECT_FALSE(*a2);
  log->record("release");
  app_.wait_for_statuses(2);
  wait_until_idle(b);
  // Counted once the run is idle, so that a second run would have had its chance to show up.
  EXPECT_EQ(builds->load(), 1);
  EXPECT_EQ(log->count_prefix("start:"), 1u);
  EXPECT_TRUE(stored_cached(b));
  // The last status a run leaves is success; it is sent again to whoever initialises.
  const auto before = app_.emitted().size();
  auto again = block_on(b.initialise());
  ASSERT_TRUE(again);
  // The finished run stored its success, so the answer turns from false to true.
  EXPECT_TRUE(*again);
  const auto after = app_.emitted();
  // Guards the index below: after[before] is the first status sent since the snapshot.
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before].text, R"({"type":"SUCCESS"})");
}

TEST_F(BootstrapperTest, WithTheCachedResultSuccessComesRightAfterTheCriticalStage) {
  // One feature succeeds and one skips; a skipped feature does not fail the critical stage.
  auto b = make({{F::RemoteConfigManifest, {}, Outcome::Succeed, {}}, {F::Mf, {}, Outcome::Skip, {}}});
  // The table must exist before the cached value can be written. The initialise below then meets
  // an existing table and still succeeds.
  ASSERT_TRUE(block_on(b.storage().init_table()));
  ASSERT_TRUE(block_on(b.storage().set_cached_validation_success(true)));
  auto cached = block_on(b.initialise());
  ASSERT_TRUE(cached) << cached.error().render();
  EXPECT_TRUE(*cached);
  // The first SUCCESS comes from the cached value, the second from the end of the run. They are
  // equal, so the second gets through only as a forced status.
  EXPECT_EQ(app_.wait_for_statuses(3), (std::vector<std::string>{"VALIDATION_CRITICAL", "SUCCESS", "SUCCESS"}));
  wait_until_idle(b);
  // The wait above is met by three or more statuses; counting again after the run shows that no
  // fourth followed.
  EXPECT_EQ(app_.status_types().size(), 3u);
}

TEST_F(BootstrapperTest, AFailedCriticalStageEndsTheRunAndIsReported) {
  auto b = make(full_table({{F::Usersettings, Outcome::Fail}}));
  ASSERT_TRUE(block_on(b.storage().init_table()));
  ASSERT_TRUE(block_on(b.storage().set_cached_validation_success(true)));
  // Checks that the call gave an answer, not that the answer is true.
  ASSERT_TRUE(block_on(b.initialise()));
  EXPECT_EQ(app_.wait_for_statuses(2), (std::vector<std::string>{"VALIDATION_CRITICAL", "VALIDATION_CRITICAL_ERROR"}));
  wait_until_idle(b);
  // The value was set to true above, so the failed stage must have overwritten it.
  EXPECT_FALSE(stored_cached(b));
  const auto status = nlohmann::json::parse(app_.emitted()[1].text);
  EXPECT_EQ(status.at("message"), "some-statuses-failed");
  // feature_ext never ran: it depends on the user settings, which failed.
  EXPECT_EQ(status.at("statuses").at("feature_ext").at("message"), "init-dependency-blocked");

  const auto reports = app_.wait_for_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "bootstrapper-initialise-error");
  EXPECT_EQ(reports[0].error, "one-of-critical-bootstrapper-initialise-failed");
  EXPECT_EQ(reports[0].payload.at("statuses"), status.at("statuses"));
  EXPECT_GE(reports[0].payload.at("duration_millis").get<long long>(), 0);
  // The failed status stays the current one, and a new initialise starts a whole new run.
  ASSERT_TRUE(block_on(b.initialise()));
  // Index 2 is the old status sent again. It is read without waiting, so it must be delivered
  // before initialise returns.
  EXPECT_EQ(app_.status_types()[2], "VALIDATION_CRITICAL_ERROR");
  // Two statuses from the first run, one repeat and two from the second run make five.
  app_.wait_for_statuses(5);
  wait_until_idle(b);
  EXPECT_EQ(builds->load(), 2);
}

TEST_F(BootstrapperTest, ATableThatCannotBeCreatedFailsInitialiseWithoutARun) {
  service::kv_store::KvDatabase missing{(dir / "no-such-dir/stores.db"), false,
                                        {service::sql::encryption_key::DatabaseEncryptionKey(), secure, {}}};
  // The parent folder does not exist, so creating the table fails; the factory has no features to
  // offer because no run should ask for them.
  Bootrstrapper b(app_, storage::Storage::create(missing, "bootstrapper").value(),
                  [this](shell::App&) { return delegates_of({}, log); });
  auto answer = block_on(b.initialise());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "bootstrapper-store-init-table");
  EXPECT_FALSE(b.run_active());
  const auto reports = app_.wait_for_reports(1);
  EXPECT_EQ(reports[0].id, "bootstrapper-initialise-error");
  // The whole payload can be compared because the duration is the constant -1 here, whereas the
  // report of a failed run carries a measured time.
  EXPECT_EQ(reports[0].payload, (nlohmann::json{{"stage", "storage_init"}, {"duration_millis", -1}}));
}

TEST_F(BootstrapperTest, DependencyChangesDuringARunCollapseIntoOneRecheckAfterIt) {
  auto b = make({{F::RemoteConfigManifest, {}, Outcome::Succeed, "release"}});
  ASSERT_TRUE(block_on(b.initialise()));
  // Makes sure the run is inside its held routine before the requests arrive.
  ASSERT_TRUE(log->wait_for_prefix("start:", 1));
  for (int i = 0; i < 3; ++i) b.request_dependency_recheck();
  // A request made during a run is kept for later, so nothing is active yet.
  EXPECT_FALSE(b.recheck_active());
  log->record("release");
  wait_until_idle(b);
  // The re-check has no stages yet: it ends at once and leaves the bootstrapper idle.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (b.recheck_active() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(b.recheck_active());
  // The re-check does not call the factory, so the count stays at the one real run.
  EXPECT_EQ(builds->load(), 1);
}

}  // namespace
}  // namespace quenlo::features::bootstrap::test
