// The debug tools through the real program, while two jobs of the holding
// video extension run: the retained instances' memory and its live limits,
// the REPL in a job's instance with the trace of each command, and the jobs
// history and traces once the jobs have finished.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "e2e/holding_extension.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/eventually.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the program over its command channel as one long sequence in which later checks depend on
// earlier state. `HeldJobs` owns the running program and wraps its commands; the test queues two
// videos whose jobs stay alive until the gate file is written, so their instances can be measured
// and scripted in between. Once the gate opens, the same two job ids are followed through history,
// exports and windows. The dialog answers are shared state too: one is queued before an export
// that should reach the dialog.
struct HeldJobs {
  // Declared first because the two paths below are initialised from its temporary directory.
  MainRoad road;
  fs::path gate = road.home.tmp.path() / "gate";
  fs::path fixtures = road.home.tmp.path() / "fixtures";

  // A failed ASSERT here leaves only this helper, not the test, so the test checks `road.client`
  // again after calling it. The fixtures must be written before the program starts, since the
  // start is given their directory.
  void start() {
    ASSERT_TRUE(write_holding_fixtures(fixtures, gate)) << "the main-road video extension changed";
    road.start(std::nullopt, fixtures);
    ASSERT_TRUE(road.client);
  }

  test_support::Answer call(std::string_view cmd, const json& args = json::object()) {
    return road.program.call(cmd, args);
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. An answer object
  // without "items" gives an empty list.
  std::vector<std::string> repl_ids() {
    auto answer = call("feature_ext_get_repl_extension_job_ids");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.value.value("items", std::vector<std::string>{});
  }

  // Queues the save dialog's next answer: a path, or a cancel.
  void answer_dialog(const std::optional<fs::path>& path) {
    // A default-constructed `json()` is null, and that null is how a cancel is sent.
    auto queued = call("__test_queue_save_dialog_answer", {{"path", path ? json(path->string()) : json()}});
    ASSERT_TRUE(queued.ok) << queued.text;
  }
  test_support::Answer export_traces(const json& args) { return call("feature_ext_export_debug_traces", args); }

  json window(const std::string& label) { return call("__test_window_state", {{"label", label}}).value; }

  json repl(const std::string& job, const std::string& code) {
    auto answer = call("feature_ext_js_repl_execute_command",
                       {{"jobId", job}, {"command", {{"type", "ExecuteCode"}, {"code", code}}}});
    // An error inside the evaluated code still comes back as an ok answer, with type
    // "ExecutionError". This fails only when the command itself is refused, so the unknown-job
    // case below goes through `call` instead.
    EXPECT_TRUE(answer.ok) << code << ": " << answer.text;
    return answer.value;
  }
};

json success(const std::string& output) { return {{"type", "ExecutionSuccess"}, {"output", output}}; }

TEST(DebugToolsE2e, MemoryAndReplReachTheRunningJobsInstances) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  HeldJobs held;
  held.start();
  ASSERT_TRUE(held.road.client);

  // Nothing runs yet.
  EXPECT_EQ(held.call("feature_ext_get_memory_usage").text, R"({"current":0,"limit":0})");
  EXPECT_EQ(held.call("feature_ext_get_repl_extension_job_ids").text, R"({"items":[]})");
  EXPECT_EQ(held.call("feature_ext_get_jobs_history", {{"offset", 0}, {"limit", 10}}).text,
            R"({"items":[],"total_count":0})");

  // One queued answer serves three exports in a row: the first must fail without using it, the
  // second takes it and writes the empty document.
  const fs::path exported = held.road.home.tmp.path() / "exported.json";
  held.answer_dialog(exported);
  // A missing job id fails before the dialog: the queued answer stays for the next export.
  auto missing = held.export_traces({{"scope", "current_file"}});
  EXPECT_EQ(missing.error(), "ext-export-debug-traces-current-file-missing-job-id");
  EXPECT_EQ(held.export_traces({{"scope", "all_files"}}).text, "true");
  EXPECT_EQ(test_support::read_file(exported), R"({"files":{}})");
  // Scope names are matched as spelled in snake case; the camel-case form is refused.
  EXPECT_FALSE(held.export_traces({{"scope", "currentFile"}}).ok);

  // Has to come before the files are added: the jobs are held, so the wait for two ids needs both
  // to run at the same time.
  auto two = held.call("feature_usersettings_set_concurrent_jobs", {{"mediaType", "video"}, {"concurrentJobs", 2}});
  ASSERT_TRUE(two.ok) << two.text;
  const fs::path second = held.road.clips / "second.mp4";
  fs::copy_file(held.road.clip, second);
  const json files = json::array({{{"absolutePath", held.road.clip.string()}}, {{"absolutePath", second.string()}}});
  auto added = held.call("feature_mf_handle_files", {{"files", files},
                                                      {"source", {{"type", "APP_MENU"}}},
                                                      {"newFilesMode", "TRIGGER_IF_IDLE"}});
  ASSERT_TRUE(added.ok) << added.text;

  std::vector<std::string> ids;
  // The lambda assigns `ids` on each poll, so the pair that ended the wait is what the rest of the
  // test uses.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        ids = held.repl_ids();
        return ids.size() == 2;
      },
      test_support::default_timeout))
      << held.road.process->stderr_text();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // Memory: the sum over both instances; live limits leave the setting alone.
  auto usage = held.call("feature_ext_get_memory_usage");
  ASSERT_TRUE(usage.ok) << usage.text;
  EXPECT_GT(usage.value.at("current").get<std::int64_t>(), 0);
  const std::string stored = held.call("feature_usersettings_get_js_settings").text;
  const json limits = {{"memory_limit", 30000000}, {"max_stack_size", 16777217}, {"gc_threshold", 1048576}};
  auto applied = held.call("feature_ext_apply_memory_settings", {{"params", limits}});
  ASSERT_TRUE(applied.ok) << applied.text;
  // The limit applies per instance and is reported as a sum: 2 instances × 30000000 = 60000000.
  EXPECT_EQ(applied.value.at("limit"), 60000000);
  EXPECT_EQ(held.call("feature_usersettings_get_js_settings").text, stored);
  // Two values differ from the accepted set, yet the refusal has to name the memory limit.
  json small = limits;
  small["memory_limit"] = 383999;
  small["gc_threshold"] = 1;
  auto refused = held.call("feature_ext_apply_memory_settings", {{"params", small}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), "store-set-js-settings-memory-limit-too-small");

  // The REPL. A connection opened just before the first command hears the
  // trace notice that its trace row brings.
  const std::string job = ids[0];
  // Events reach only connections that are already attached, so this must be in place before the
  // first command runs.
  auto watcher = test_support::IpcClient::connect(held.road.home.socket, test_support::default_timeout,
                                                  &*held.road.process);
  ASSERT_TRUE(watcher) << watcher.error().render();
  ASSERT_TRUE(watcher->attach("repl-watcher"));
  EXPECT_EQ(held.repl(job, "1+1"), success("2"));
  // The other held job may still be writing traces of its own.
  for (;;) {
    auto notice = watcher->wait_event("ext-debug-traces");
    ASSERT_TRUE(notice) << notice.error().render();
    // Notices for the other job are skipped. The loop ends on the matching one, or through the
    // ASSERT when no further event arrives.
    if (*notice == json({{"job_id", job}})) break;
  }
  // Output is the value's JSON text, so a string keeps its quotes.
  EXPECT_EQ(held.repl(job, "'text'"), success("\"text\""));
  EXPECT_EQ(held.repl(job, "({a: [1]})"), success(R"({"a":[1]})"));
  EXPECT_EQ(held.repl(job, "await Promise.resolve(7)"), success("7"));
  // `undefined` and functions have no JSON form, so both give the placeholder and still count as
  // successes.
  EXPECT_EQ(held.repl(job, "undefined"), success("[unknown or no value]"));
  EXPECT_EQ(held.repl(job, "(function () {})"), success("[unknown or no value]"));
  // Commands for one job share a global scope: the value stored here is read by the next command,
  // 41 + 1 = 42.
  EXPECT_EQ(held.repl(job, "globalThis.kept = 41"), success("41"));
  EXPECT_EQ(held.repl(job, "kept + 1"), success("42"));
  const json thrown = held.repl(job, "throw new Error('boom')");
  EXPECT_EQ(thrown.value("type", ""), "ExecutionError") << thrown.dump();
  EXPECT_NE(thrown.value("error", "").find("boom"), std::string::npos) << thrown.dump();
  // No stack limit: deep recursion ends in a RangeError, and the process lives.
  const json deep = held.repl(job, "function down(n) { return down(n + 1) + 1; } down(0)");
  EXPECT_EQ(deep.value("type", ""), "ExecutionError") << deep.dump();
  // The engine's RangeError, by its message.
  EXPECT_NE(deep.value("error", "").find("Maximum call stack size exceeded"), std::string::npos) << deep.dump();
  // An endless loop is interrupted, and the instance stays usable.
  const json endless = held.repl(ids[1], "for (;;) {}");
  EXPECT_EQ(endless.value("type", ""), "ExecutionError") << endless.dump();
  EXPECT_EQ(held.repl(ids[1], "2*3"), success("6"));

  auto unknown = held.call("feature_ext_js_repl_execute_command",
                           {{"jobId", "nope"}, {"command", {{"type", "ExecuteCode"}, {"code", "1"}}}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error(), "ext-repl-js-extension-not-found nope");

  // One trace per evaluated command, read through the type filter.
  auto traces = held.call("feature_ext_get_debug_traces", {{"jobId", job}, {"type", {"ExtensionReplCommand"}}});
  ASSERT_TRUE(traces.ok) << traces.text;
  // Ten are the commands sent to `job` above: eight that succeeded, the throw and the deep
  // recursion. Failed commands leave a trace as well.
  ASSERT_EQ(traces.value.at("items").size(), 10u) << traces.text;
  // Traces are listed oldest first, so item 0 is the "1+1" that opened the session.
  EXPECT_EQ(traces.value["items"][0]["event"]["command"], json({{"type", "ExecuteCode"}, {"code", "1+1"}}));
  EXPECT_EQ(traces.value["items"][0]["event"]["result"], success("2"));
  // Asking for traces of an unknown job gives an empty list, unlike the REPL, which answers with
  // an error.
  EXPECT_EQ(held.call("feature_ext_get_debug_traces", {{"jobId", "nope"}}).text, R"({"items":[]})");

  // Both jobs finish once the gate opens.
  std::ofstream(held.gate) << "open";
  ASSERT_TRUE(test_support::eventually([&] { return held.repl_ids().empty(); }, test_support::default_timeout))
      << held.road.process->stderr_text();
  json history;
  // Waited for separately, because an instance leaving the REPL list doesn't by itself show that
  // the history holds both rows.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        history = held.call("feature_ext_get_jobs_history", {{"offset", 0}, {"limit", -1}}).value;
        return history.value("total_count", 0) == 2;
      },
      test_support::default_timeout));
  for (const json& row : history.at("items")) EXPECT_EQ(row.at("status"), "success") << row.dump();

  // Export: a cancel writes nothing; a chosen file is replaced by the document.
  held.answer_dialog(std::nullopt);
  auto cancelled = held.export_traces({{"scope", "current_file"}, {"jobId", job}});
  EXPECT_EQ(cancelled.text, "false");
  // The file still holds the document from the first export, which shows that the cancel left it
  // untouched.
  EXPECT_EQ(test_support::read_file(exported), R"({"files":{}})");
  held.answer_dialog(exported);
  auto written = held.export_traces({{"scope", "current_file"}, {"jobId", job}});
  EXPECT_EQ(written.text, "true") << written.text;
  const json one = json::parse(test_support::read_file(exported));
  // The job has finished, so the exported traces can be compared by count with the unfiltered
  // list.
  EXPECT_EQ(one.at("debug_traces").size(),
            held.call("feature_ext_get_debug_traces", {{"jobId", job}}).value.at("items").size());
  held.answer_dialog(exported);
  ASSERT_EQ(held.export_traces({{"scope", "all_files"}}).text, "true");
  // The order is checked in the raw text because parsing into `json` would sort the keys and hide
  // a wrong order. The quotes and colon make the search match an id only as a key.
  const std::string all = test_support::read_file(exported);
  const auto lower = all.find("\"" + std::min(ids[0], ids[1]) + "\":");
  const auto higher = all.find("\"" + std::max(ids[0], ids[1]) + "\":");
  EXPECT_TRUE(lower != std::string::npos && higher != std::string::npos && lower < higher) << all;

  // Windows: the debug-traces window follows the job asked for.
  ASSERT_TRUE(held.call("feature_ext_show_debug_traces_window", {{"jobId", ids[0]}}).ok);
  json traces_window;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        traces_window = held.window("debug_traces");
        return traces_window.is_object();
      },
      test_support::default_timeout));
  EXPECT_EQ(traces_window.at("url"), "/debug-traces?job_id=" + ids[0]);
  EXPECT_EQ(traces_window.at("navigations"), 0);
  ASSERT_TRUE(held.call("feature_ext_show_debug_traces_window", {{"jobId", ids[1]}}).ok);
  ASSERT_TRUE(test_support::eventually(
      [&] { return held.window("debug_traces").at("url") == "/debug-traces?job_id=" + ids[1]; },
      test_support::default_timeout));
  EXPECT_EQ(held.window("debug_traces").at("navigations"), 1);

  // The jobs history page keeps "@" and "/" on creation, form-encodes them on navigation.
  ASSERT_TRUE(held.call("feature_ext_show_jobs_history_window", {{"extensionName", "@scope/x"}}).ok);
  json settings;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        settings = held.window("settings");
        return settings.is_object();
      },
      test_support::default_timeout));
  EXPECT_EQ(settings.at("url"), "/settings/jobs-history?extension_name=@scope/x");
  EXPECT_EQ(settings.at("shown"), true);
  // Four calls follow the creation, but only two navigations are expected: to the page without a
  // name, then back to "@scope/x". The calls that repeat the page already open add none.
  ASSERT_TRUE(held.call("feature_ext_show_jobs_history_window", {{"extensionName", "@scope/x"}}).ok);
  ASSERT_TRUE(held.call("feature_ext_show_jobs_history_window").ok);
  ASSERT_TRUE(held.call("feature_ext_show_jobs_history_window", {{"extensionName", "@scope/x"}}).ok);
  ASSERT_TRUE(held.call("feature_ext_show_jobs_history_window", {{"extensionName", "@scope/x"}}).ok);
  ASSERT_TRUE(test_support::eventually([&] { return held.window("settings").at("navigations") == 2; },
                                       test_support::default_timeout));
  settings = held.window("settings");
  // The address now comes from a navigation, so "@" is "%40" and "/" is "%2F", unlike the address
  // at creation.
  EXPECT_EQ(settings.at("url"), "/settings/jobs-history?extension_name=%40scope%2Fx");
  EXPECT_EQ(settings.at("focused"), true);
  auto names = held.call("feature_ext_get_jobs_history_extension_names");
  // Two jobs ran but one extension handled both, so its name is listed once.
  EXPECT_EQ(names.value.at("items").size(), 1u) << names.text;
  auto job_ids = held.call("feature_ext_get_debug_traces_job_ids");
  ASSERT_TRUE(job_ids.ok) << job_ids.text;
  // A set makes the comparison independent of order. It must equal the two ids exactly, so the
  // refused "nope" command may not have left a traced job behind.
  std::set<std::string> traced;
  for (const json& item : job_ids.value.at("items")) traced.insert(item.at("job_id").get<std::string>());
  EXPECT_EQ(traced, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace quenlo::e2e
