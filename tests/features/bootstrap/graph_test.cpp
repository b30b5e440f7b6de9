// The critical feature graph with scripted features: the checks that stop a
// graph before anything runs, failures, blocked dependants, cycles, panics,
// and when each feature starts.
#include <gtest/gtest.h>

#include "features/bootstrap/bootstrap_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::bootstrap::test {
namespace {

using delegate_critical::run_graph;
using F = FeatureId;

// One row of the table: a set of scripts goes through run_graph, then the results and the number
// of started routines are compared. The second number matters because a result alone would not
// show that a refused feature had run anyway.
struct GraphCase {
  const char* name;
  // The order of a script's dependencies counts, since error details list the names in that order.
  std::vector<Script> scripts;
  // The results keyed by name, as compact sorted JSON.
  std::string results;
  // How many routines started.
  std::size_t started;
};

// Adds WithParamInterface rather than TestWithParam, because BootstrapFixture already derives from
// ::testing::Test and a second Test base would be ambiguous.
class Graph : public BootstrapFixture, public ::testing::WithParamInterface<GraphCase> {};

// Covers three kinds of outcome. A graph with a duplicate or missing feature is refused before any
// routine starts, and its results name just the offending feature, not the sound ones. A graph
// that runs reports its features by success, skip or error. Features that could not start, because
// of a failed dependency or a cycle, are reported with the reason.
TEST_P(Graph, ReportsEveryFeatureItRanOrRefused) {
  const auto& c = GetParam();
  // A new log for each case, so the count below starts from zero.
  auto log = std::make_shared<Log>();
  // The delegates are handed over to the run, and the test thread blocks until the whole graph has
  // settled, so the log is complete when it is counted.
  const auto results = block_on(run_graph(delegates_of(c.scripts, log), app_));
  // Comparing the dumped text checks names, messages and details at once. Sorted keys make it
  // independent of the order in which the features ended.
  EXPECT_EQ(to_json_value(delegate_critical::by_name(results)).dump(), c.results);
  EXPECT_EQ(log->count_prefix("start:"), c.started);
}

// Shared by the table and by the test that runs the graph twice, so it is defined ahead of both.
// The failing routine adds the context "store-init-table" to "disk full", which gives the two-part
// details. feature_ext is blocked by the user settings; feature_watch_directories depends on both
// and lists both, in the order of its own dependencies. The other six features do not depend on
// the user settings and succeed.
const std::string kBlockedByUserSettings =
    R"({"feature_analytics":{"type":"SUCCESS"},"feature_dependencies_metadata":{"type":"SUCCESS"},)"
    R"("feature_ext":{"details":"feature=feature_ext failed_dependencies=feature_usersettings",)"
    R"("message":"init-dependency-blocked","type":"ERROR"},"feature_mediapresets":{"type":"SUCCESS"},)"
    R"("feature_mf":{"type":"SUCCESS"},"feature_remote_config_manifest":{"type":"SUCCESS"},)"
    R"("feature_usersettings":{"details":"store-init-table\n\nCaused by:\n    disk full",)"
    R"("message":"init-error","type":"ERROR"},)"
    R"("feature_watch_directories":{"details":"feature=feature_watch_directories failed_dependencies=)"
    R"(feature_usersettings, feature_ext","message":"init-dependency-blocked","type":"ERROR"},)"
    R"("feature_watch_directories_settings":{"type":"SUCCESS"}})";

// The started counts follow from the graph. Failed user settings block two of nine features, so 7
// start. A failed manifest blocks five, so 4 start: the manifest itself and the three others
// without dependencies. In the cycle case the manifest ends well, but feature_mediapresets still
// waits for feature_usersettings, which waits for feature_mediapresets; neither can start, so the
// count is 1 and both list their full dependencies, even the one that succeeded. In the panic case
// feature_analytics is blocked, so 3 of 4 start.
INSTANTIATE_TEST_SUITE_P(
    Table, Graph,
    ::testing::Values(
        GraphCase{"all_succeed_one_skips",
                  full_table({{F::Analytics, Outcome::Skip}}),
                  R"({"feature_analytics":{"type":"SKIPPED"},"feature_dependencies_metadata":{"type":"SUCCESS"},)"
                  R"("feature_ext":{"type":"SUCCESS"},"feature_mediapresets":{"type":"SUCCESS"},)"
                  R"("feature_mf":{"type":"SUCCESS"},"feature_remote_config_manifest":{"type":"SUCCESS"},)"
                  R"("feature_usersettings":{"type":"SUCCESS"},"feature_watch_directories":{"type":"SUCCESS"},)"
                  R"("feature_watch_directories_settings":{"type":"SUCCESS"}})",
                  9},
        GraphCase{"duplicate_id_runs_nothing",
                  {{F::RemoteConfigManifest, {}, Outcome::Succeed, {}},
                   {F::Ext, {F::RemoteConfigManifest}, Outcome::Succeed, {}},
                   {F::Ext, {}, Outcome::Succeed, {}}},
                  R"({"feature_ext":{"details":"feature=feature_ext","message":"init-graph-duplicate-feature",)"
                  R"("type":"ERROR"}})",
                  0},
        GraphCase{"missing_dependencies_run_nothing",
                  {{F::RemoteConfigManifest, {}, Outcome::Succeed, {}},
                   {F::Analytics, {F::RemoteConfigManifest}, Outcome::Succeed, {}},
                   {F::WatchDirectories, {F::Usersettings, F::RemoteConfigManifest, F::Mf}, Outcome::Succeed, {}}},
                  R"({"feature_watch_directories":{"details":"feature=feature_watch_directories )"
                  R"(missing_dependencies=feature_usersettings, feature_mf","message":"init-graph-missing-dependency",)"
                  R"("type":"ERROR"}})",
                  0},
        GraphCase{"user_settings_fail_blocks_their_dependants_in_order",
                  full_table({{F::Usersettings, Outcome::Fail}}), kBlockedByUserSettings, 7},
        // One pass blocks them all, in identifier order: the extensions feature
        // is taken out before the user settings, so it does not list them.
        GraphCase{"manifest_fail_blocks_all_but_the_independent",
                  full_table({{F::RemoteConfigManifest, Outcome::Fail}}),
                  R"({"feature_analytics":{"details":"feature=feature_analytics failed_dependencies=)"
                  R"(feature_remote_config_manifest","message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_dependencies_metadata":{"type":"SUCCESS"},)"
                  R"("feature_ext":{"details":"feature=feature_ext failed_dependencies=)"
                  R"(feature_remote_config_manifest","message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_mediapresets":{"details":"feature=feature_mediapresets failed_dependencies=)"
                  R"(feature_remote_config_manifest","message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_mf":{"type":"SUCCESS"},)"
                  R"("feature_remote_config_manifest":{"details":"store-init-table\n\nCaused by:\n    disk full",)"
                  R"("message":"init-error","type":"ERROR"},)"
                  R"("feature_usersettings":{"details":"feature=feature_usersettings failed_dependencies=)"
                  R"(feature_remote_config_manifest","message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_watch_directories":{"details":"feature=feature_watch_directories failed_dependencies=)"
                  R"(feature_mediapresets, feature_remote_config_manifest, feature_ext",)"
                  R"("message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_watch_directories_settings":{"type":"SUCCESS"}})",
                  4},
        GraphCase{"a_cycle_lists_all_dependencies",
                  {{F::RemoteConfigManifest, {}, Outcome::Succeed, {}},
                   {F::Mediapresets, {F::RemoteConfigManifest, F::Usersettings}, Outcome::Succeed, {}},
                   {F::Usersettings, {F::Mediapresets}, Outcome::Succeed, {}}},
                  R"({"feature_mediapresets":{"details":"feature=feature_mediapresets dependencies=)"
                  R"(feature_remote_config_manifest, feature_usersettings","message":"init-dependency-cycle",)"
                  R"("type":"ERROR"},"feature_remote_config_manifest":{"type":"SUCCESS"},)"
                  R"("feature_usersettings":{"details":"feature=feature_usersettings dependencies=)"
                  R"(feature_mediapresets","message":"init-dependency-cycle","type":"ERROR"}})",
                  1},
        // The others are still running when the panic ends its task: each
        // waits for it before it ends.
        GraphCase{"a_panic_fails_its_feature_only",
                  {{F::RemoteConfigManifest, {}, Outcome::Panic, {}},
                   {F::DependenciesMetadata, {}, Outcome::Succeed, "panic:feature_remote_config_manifest"},
                   {F::Mf, {}, Outcome::Skip, "panic:feature_remote_config_manifest"},
                   {F::Analytics, {F::RemoteConfigManifest}, Outcome::Succeed, {}}},
                  R"({"feature_analytics":{"details":"feature=feature_analytics failed_dependencies=)"
                  R"(feature_remote_config_manifest","message":"init-dependency-blocked","type":"ERROR"},)"
                  R"("feature_dependencies_metadata":{"type":"SUCCESS"},"feature_mf":{"type":"SKIPPED"},)"
                  R"("feature_remote_config_manifest":{"details":"feature=feature_remote_config_manifest )"
                  R"(error=task panicked with message \"boom\"","message":"init-task-error","type":"ERROR"}})",
                  3}),
    test_support::CaseName());

// Shows that a run leaves nothing behind that would alter the next one, such as features still
// marked as failed or blocked.
TEST_F(BootstrapFixture, ASecondRunReportsTheSameResults) {
  auto log = std::make_shared<Log>();
  // Kept const and turned into new delegates for each run, since run_graph takes its delegates
  // over.
  const auto scripts = full_table({{F::Usersettings, Outcome::Fail}});
  const auto first = block_on(run_graph(delegates_of(scripts, log), app_));
  const auto second = block_on(run_graph(delegates_of(scripts, log), app_));
  // Both results are held against the fixed text rather than against each other, so two runs that
  // are wrong in the same way do not pass.
  EXPECT_EQ(to_json_value(delegate_critical::by_name(first)).dump(), kBlockedByUserSettings);
  EXPECT_EQ(to_json_value(delegate_critical::by_name(second)).dump(), kBlockedByUserSettings);
  // The log is shared by both runs: 7 routines start in each, since two of the nine features are
  // blocked, so 7 + 7 = 14.
  EXPECT_EQ(log->count_prefix("start:"), 14u);
}

// Works in two phases. While the features without dependencies are held, the log shows what can
// start at once; after the release, the complete log shows the order of starts and ends for the
// rest.
TEST_F(BootstrapFixture, FeaturesStartTogetherAndEachAsSoonAsItsLastDependencyEnds) {
  auto log = std::make_shared<Log>();
  // The four features without dependencies hold until all four have started:
  // a runner that started them one after the other would never get there.
  auto scripts = full_table();
  // Features with dependencies get no wait of their own: they are held back by the graph, as what
  // they depend on has not ended.
  for (auto& s : scripts)
    if (s.dependencies.empty()) s.wait_for = "release";
  // Started without blocking, because the test thread has to record "release" while the graph is
  // running; block_on here would wait until the hang guard no longer helps.
  auto running = start(run_graph(delegates_of(scripts, log), app_));
  // Four is the number of features with no dependencies. A runner that held some of them back
  // would end this wait at the hang guard, and the log is printed to show how far it got.
  ASSERT_TRUE(log->wait_for_prefix("start:", 4)) << ::testing::PrintToString(log->entries());
  // Taken before the release, when no routine can have ended, so it holds the four starts and
  // nothing else.
  const auto first_four = log->entries();
  log->record("release");
  // Returns when the graph is done, so from here on the log no longer changes.
  running.get();

  std::vector<std::string> started;
  for (const auto& e : first_four) started.push_back(e);
  // The four start on several workers in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"start:feature_dependencies_metadata", "start:feature_mf",
                                               "start:feature_remote_config_manifest",
                                               "start:feature_watch_directories_settings"}));
  const auto entries = log->entries();
  // Gives an entry's position in the log. An absent entry counts as entries.size(), behind all the
  // others, so a dependency that never logged its end fails the comparison below.
  auto at = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  // The same identifiers, 0 to 8, that full_table builds its scripts from.
  for (int i = 0; i <= 8; ++i) {
    const auto id = static_cast<FeatureId>(i);
    const std::string name(delegate_critical::as_str(id));
    // Each dependency is checked by itself, which covers the last one to end. For feature_ext, the
    // ends of both the manifest and the user settings must come before its start.
    for (FeatureId dependency : delegate_critical::dependencies_of(id))
      EXPECT_LT(at("end:" + std::string(delegate_critical::as_str(dependency))), at("start:" + name))
          << name << " started before its dependency ended";
  }
}

}  // namespace
}  // namespace quenlo::features::bootstrap::test
