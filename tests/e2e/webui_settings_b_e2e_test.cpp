// The settings window's compression, jobs-history, extensions,
// software-update and about pages: their form models against the headless
// program through node, and the pages themselves in the real webview.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/eventually.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// ---------------------------------------------------------------- node, headless

TEST(WebUiSettingsBModels, TheFormModelsReadWriteAndShowTheCoresAnswers) {
  // The session and build guards come before the desktop or program is made, so nothing is started
  // when the test cannot run here.
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  // The checks themselves are in the node script, which gets the running program's socket path as
  // its one argument. Folding stderr into the output lets a failed run print its whole report
  // below, and the single quotes keep a path with spaces in one piece.
  const auto run = test_support::run_command(std::string(QUENLO_NODE) + " '" + QUENLO_SOURCE_DIR +
                                             "/tests/webui/settings_pages_b.mjs' '" + road.home.socket.string() +
                                             "' 2>&1");
  EXPECT_TRUE(run.ok()) << run.output;
  road.stop();
}

// ---------------------------------------------------------------- the desktop

struct SettingsDesktop : WebDesktop {
  // Waits until the settings window shows `href` (path and query) rendered.
  bool shows(const std::string& href) {
    // An eval that fails, as one may while a document is being replaced, counts as not yet and is
    // tried again. The query is compared too, so "/settings/extensions" does not match a page
    // still on "/settings/extensions?import_url=...".
    return eventually(
        [&] {
          const auto seen = eval("return [location.pathname + location.search, __quenlo?.ready === true]", "settings");
          return seen.ok && seen.value == json::array({href, true});
        },
        test_support::default_timeout, std::chrono::milliseconds(100));
  }
  // Loads a new document in the window and waits for it. The wait knows the new document from the
  // old one by its address alone.
  bool go(const std::string& href) {
    // Dumping the address as JSON makes it a quoted and escaped JavaScript literal, so quotes or
    // markup in it cannot end the string early: /settings/about becomes
    // location.assign("/settings/about").
    const auto sent = eval("location.assign(" + json(href).dump() + "); return true", "settings");
    return sent.ok && shows(href);
  }
  // Hands on the value and drops the ok flag, so a caller learns of a failed script only by
  // comparing the value with the one it expects. This is why scripts that merely act end in
  // "return true".
  json page(const std::string& script) { return eval(script, "settings").value; }
  // Runs the script again on each poll, so it must only read the page: a click in it would be
  // repeated. A timeout is recorded as a failure here, with the last answer seen, so callers may
  // ignore the result; those whose next step depends on it wrap the call in ASSERT_TRUE.
  bool page_eventually(const std::string& script, const json& expected) {
    json last;
    const bool seen = eventually([&] { return (last = page(script)) == expected; }, test_support::default_timeout,
                                 std::chrono::milliseconds(100));
    EXPECT_TRUE(seen) << script << " gave " << last.dump();
    return seen;
  }
  // What diagnostics() must equal when a page has had no trouble. The empty lists are written as
  // json::array() because a default json is null, which does not equal an empty array.
  json clean() { return {{"violations", json::array()}, {"errors", json::array()}}; }
};

// Writes jobs into the history (once its table is there) until it holds `count`.
bool record_jobs(SettingsDesktop& d, const std::string& values, int count) {
  // The values are spliced in as raw SQL: each row needs its parentheses, its quoted strings and
  // eleven values in this column order. A job without output gives NULL for the last two.
  const std::string insert =
      "INSERT INTO jobs_history (id, media_presets_global, time_started, time_finished, status, extension_name, "
      "media_type, input_file_path, input_file_size_bytes, output_file_path, output_file_size_bytes) VALUES " +
      values + ";";
  return eventually(
      [&] {
        // The insert's own result is not looked at. It cannot succeed before the table exists, so
        // it is sent again on each poll, and only the total the core reports decides. That total
        // must equal count exactly, so jobs already in the history have to be counted in.
        d.road.home.query(d.road.home.extensions_database, insert);
        const auto page = d.call("feature_ext_get_jobs_history", {{"offset", 0}, {"limit", 0}});
        return page.ok && page.value.value("total_count", 0) == count;
      },
      test_support::default_timeout, std::chrono::milliseconds(200));
}

// The control labelled by the message `id`.
std::string control(const std::string& id) {
  // Builds a JavaScript expression, not a statement, so callers can append ".click()" or assign it
  // to a constant. It goes from the label to the form element bound to it, which spares the tests
  // the element's own id. With no such label the script throws and the caller does not get its
  // true.
  return "[...document.querySelectorAll('label')].find((l) => l.dataset.l10nId === " + json(id).dump() + ").control";
}

// Sets a field's value as a user would and lets it go.
std::string change(const std::string& id, const std::string& value) {
  // Assigning value from a script fires no event, so the change event is dispatched by hand;
  // without it the page's change handlers would not run.
  return "const c = " + control(id) + "; c.value = " + json(value).dump() +
         "; c.dispatchEvent(new Event('change')); return true";
}

// One desktop walks through all five pages. Each page's diagnostics are compared with clean()
// before the walk moves on, so trouble is reported at the page that had it. No file is processed
// on the way, which is what lets the last step expect an empty history.
TEST(WebUiSettingsBE2e, TheFormsWriteThroughTheCoreAndFollowItsEvents) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  SettingsDesktop d;
  d.start();
  // A fatal assertion inside start() returns from start() only, so the test has to ask here
  // whether to stop.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();

  // Compression: a field written in the form is what the core holds.
  ASSERT_TRUE(d.call("feature_settings_show_settings_window", {{"page", "compression"}}).ok);
  ASSERT_TRUE(d.shows("/settings/compression")) << d.log();
  // Read once, before a second preset is made, so the later calls keep addressing this preset
  // whichever one is selected by then.
  const std::string id =
      d.call("feature_mediapresets_get_reusable_media_presets_state").value.at("selectedId").get<std::string>();
  // A click toggles the box, so waiting for true below relies on the setting being off beforehand.
  ASSERT_EQ(d.page(control("compression-copy-metadata") + ".click(); return true"), true);
  // The script returns once the click is dispatched, while the write reaches the core on its own
  // time; hence the core is polled instead of asked once.
  EXPECT_TRUE(eventually([&] { return d.call("feature_mediapresets_get_enable_copy_fs_metadata", {{"id", id}}).value == true; },
                         test_support::default_timeout));
  ASSERT_EQ(d.page(change("compression-input-file", "moveToTrash")), true);
  EXPECT_TRUE(eventually(
      [&] {
        // The form's plain option value is held by the core as an object with a type.
        return d.call("feature_mediapresets_get_input_file_behaviour", {{"id", id}}).value == json{{"type", "moveToTrash"}};
      },
      test_support::default_timeout));
  // A preset made in the form, and a rename through the socket that the open page follows.
  ASSERT_EQ(d.page("document.getElementById('preset-create').click(); return true"), true);
  // Two items means the one that was there plus the one just made.
  EXPECT_TRUE(eventually(
      [&] { return d.call("feature_mediapresets_get_reusable_media_presets_state").value.at("items").size() == 2; },
      test_support::default_timeout));
  // The name carries markup on purpose. Shown as text, the option reads exactly "Made
  // <i>elsewhere</i>"; parsed as markup, its text would lose the tags and the comparison below
  // would fail. Nothing reloads the page, so the new name can only get there by the page following
  // the change.
  ASSERT_TRUE(d.call("feature_mediapresets_rename_reusable_media_presets", {{"id", id}, {"displayName", "Made <i>elsewhere</i>"}}).ok);
  d.page_eventually("return [...document.querySelectorAll('#preset-select option')].map((o) => o.textContent).includes('Made <i>elsewhere</i>')",
                    true);
  EXPECT_EQ(d.page("return document.querySelectorAll('#preset-select i').length"), 0);
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  // Extensions: the preferred extension and the memory limit are written; a
  // limit the core refuses shows its text and changes nothing.
  ASSERT_TRUE(d.go("/settings/extensions"));
  ASSERT_EQ(d.page(change("media-type-name-video", "video-optimizer")), true);
  EXPECT_TRUE(eventually(
      [&] {
        const json list = d.call("feature_ext_get_extensions_list").value;
        // An extension missing from the list ends in false, which keeps the poll going instead of
        // failing it.
        for (const json& e : list.at("extensions"))
          if (e.at("name") == "video-optimizer") return e.at("is_preferred") == true;
        return false;
      },
      test_support::default_timeout));
  // An accepted value goes first, so that the refusal after it has a known value to fall back to.
  ASSERT_EQ(d.page(change("extensions-memory-limit", "500000")), true);
  EXPECT_TRUE(eventually(
      [&] { return d.call("feature_usersettings_get_js_settings").value.value("memory_limit", 0) == 500000; },
      test_support::default_timeout));
  ASSERT_EQ(d.page(change("extensions-memory-limit", "1000")), true);
  // The error text and the field's value are read in one script, so a single poll must see both:
  // 1000 is refused with its message, and the field is back at 500000.
  d.page_eventually("const c = " + control("extensions-memory-limit") +
                        "; return [document.getElementById(c.id + '-error').textContent, c.value]",
                    json::array({"store-set-js-settings-memory-limit-too-small", "500000"}));
  EXPECT_EQ(d.call("feature_usersettings_get_js_settings").value.value("memory_limit", 0), 500000);
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  // Software update: the controls say why they do nothing here.
  ASSERT_TRUE(d.go("/settings/software-update"));
  // The reason is compared by its message id, so the check does not depend on the wording shown.
  EXPECT_EQ(d.page("return [document.getElementById('update-automatic').disabled, "
                   "document.getElementById('update-check').disabled, "
                   "document.getElementById('update-why').dataset.l10nId]"),
            json::array({true, true, "update-not-on-linux"}));
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  // About: without a licences text the core's error shows and there is nothing to save.
  ASSERT_TRUE(d.go("/settings/about"));
  // The expected text is whatever error the core gives when asked directly, so its wording is not
  // repeated here. A missing error element reads as an empty string.
  EXPECT_EQ(d.page("return [document.querySelector('.form-section .field-error')?.textContent ?? '', "
                   "document.getElementById('about-save-licences').disabled]"),
            json::array({d.call("feature_about_get_licences_markdown").error(), true}));
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  // Jobs history without jobs says so.
  ASSERT_TRUE(d.go("/settings/jobs-history"));
  EXPECT_EQ(d.page("return document.querySelector('.jobs-history-list p')?.dataset.l10nId ?? null"),
            "jobs-history-empty");
  EXPECT_EQ(d.diagnostics("settings"), d.clean());
  d.road.stop();
}

// A module the import accepts once its commands are shown: one stage on /bin/sh.
std::string module_text(const std::string& name) {
  // The health check runs /bin/sh -c true, which exits with the expected 0; that gives the success
  // awaited after the import. The same path is what the command warning must list. The test never
  // runs the stage on a file.
  return "export default {\n"
         "  extensionMetadata() { return { name: " + json(name).dump() +
         ", version: 1, description: \"From the test\", supportedMediaType: \"video\" }; },\n"
         "  extensionVariables() { return {}; },\n"
         "  checkExtensionSupportsFile(c) { return true; },\n"
         "  prepareExecutables() { return { tool: { absolutePath: \"/bin/sh\", healthcheck: { exitCode: 0, "
         "args: [\"-c\", \"true\"], combinedOutputRegex: null } } }; },\n"
         "  prepareStages(c) { return { stages: [{ id: \"run\", executableId: \"tool\" }], files: { out: { type: "
         "\"output\", nameWithExtension: \"out.webp\" }, part: { type: \"temporary\", nameWithExtension: \"part\" } } }; },\n"
         "  makeStageArgs(c) { return [c.files.input, \"-x\", \"y\", c.files.out, \"z\", c.files.part]; },\n"
         "  onNewLine(c) { return { type: \"skip\" }; },\n"
         "  onExit(c) { return { type: \"complete\" }; },\n"
         "};\n";
}

// Percent-encodes text for use as a query value. Letters, digits and - _ . ~ stay as they are and
// any other byte becomes % and two hex digits: "<img src" becomes "%3Cimg%20src", and the slashes
// of a path become %2F.
std::string encoded(const std::string& text) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and a
  // negative char would print as more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// The module is served by a local web server whose access log is counted, so the test can tell
// when the program fetches the code and not only what the page shows. The second half fills the
// history by hand and opens it through the core with a filter.
TEST(WebUiSettingsBE2e, AnImportFromTheQueryWaitsForTheClickAndTheHistoryFollowsItsOpener) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  SettingsDesktop d;
  // The loopback host of the extension's code, counting its requests.
  const fs::path served = d.road.home.tmp.path() / "served";
  const fs::path log = d.road.home.tmp.path() / "served-access.log";
  fs::create_directories(served);
  std::ofstream(served / "settings-ext.mjs") << module_text("settings-ext");
  auto host = test_support::Nginx::start(
      {.root = served, .server = "access_log " + log.string() + ";", .tls_cert = {}, .tls_key = {}});
  ASSERT_TRUE(host) << host.error().render();
  const fs::path manifest = d.road.home.tmp.path() / "settings-ext.json";
  // The manifest lies on disk and only its code_url points to the server, so the requests counted
  // are those for the code.
  std::ofstream(manifest) << json{{"extension", {{"type", "url"}, {"code_url", (*host)->url("/settings-ext.mjs")}}}}.dump();
  // Counts the log lines that name the module. A log not yet written counts as no requests.
  const auto requests = [&] {
    if (!fs::exists(log)) return 0;
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.find("/settings-ext.mjs") != std::string::npos;
    return lines;
  };

  d.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();
  ASSERT_TRUE(d.call("feature_settings_show_settings_window", {{"page", "extensions"}}).ok);
  ASSERT_TRUE(d.shows("/settings/extensions")) << d.log();

  // The query fills the field as text; nothing is imported.
  const std::string field = "return document.getElementById('ext-import-source').value";
  ASSERT_TRUE(d.go("/settings/extensions?import_url=https%3A%2F%2Fx"));
  EXPECT_EQ(d.page(field), "https://x");
  // Put into the page as markup, this would create an img whose failed load pushes 'ran' onto the
  // page's error list. As a field's value it stays text and no img exists.
  const std::string markup = "<img src=x onerror=\"__quenlo.errors.push('ran')\">";
  ASSERT_TRUE(d.go("/settings/extensions?import_url=" + encoded(markup)));
  EXPECT_EQ(d.page(field), markup);
  EXPECT_EQ(d.page("return document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  ASSERT_TRUE(d.go("/settings/extensions?import_url=" + encoded(manifest.string())));
  EXPECT_EQ(d.page(field), manifest.string());
  // Opening the address with a real manifest has filled the field but fetched no code; that waits
  // for the click.
  EXPECT_EQ(requests(), 0);

  // Each step goes on only on the user's click: unsigned, then its commands, then imported.
  const std::string status = "return document.querySelector('.ext-import-message')?.dataset.l10nId ?? null";
  // Presses the first button of the outcome, whichever step is showing. The waits for each new
  // status between the presses are therefore needed: without them a second press could land on the
  // earlier step's button.
  const std::string accept = "document.querySelector('.ext-import-outcome .form-actions button').click(); return true";
  ASSERT_EQ(d.page("document.getElementById('ext-import-start').click(); return true"), true);
  ASSERT_TRUE(d.page_eventually(status, "extensions-import-source_verification_failed"));
  EXPECT_EQ(requests(), 1);
  ASSERT_EQ(d.page(accept), true);
  ASSERT_TRUE(d.page_eventually(status, "extensions-import-command_warning"));
  EXPECT_NE(d.page("return document.querySelector('.ext-import-commands').textContent").dump().find("/bin/sh"),
            std::string::npos);
  ASSERT_EQ(d.page(accept), true);
  ASSERT_TRUE(d.page_eventually(status, "extensions-import-success")) << d.log();
  d.page_eventually("return [...document.querySelectorAll('.ext-item h3')].map((e) => e.textContent).includes('settings-ext')",
                    true);
  // The first step made one request, and the two accepted steps bring the total to three.
  EXPECT_EQ(requests(), 3);
  // Its executables' health check, then its deletion, asked once more in place.
  const std::string item =
      "const item = [...document.querySelectorAll('.ext-item')].find((e) => e.querySelector('h3').textContent === "
      "'settings-ext');";
  // The item is looked up afresh in each script, since every eval runs on its own and the list may
  // have been redrawn in between.
  ASSERT_EQ(d.page(item + " item.querySelector('[data-l10n-id=\"extensions-check\"]').click(); return true"), true);
  d.page_eventually(item + " return item?.querySelector('.health-report .job-status')?.dataset.l10nId ?? null",
                    "extensions-health-success");
  // The first click asks for confirmation and moves the focus to the button that confirms, so
  // clicking the active element answers it. This relies on the page moving the focus before the
  // click handler returns.
  ASSERT_EQ(d.page(item + " item.querySelector('[data-l10n-id=\"extensions-delete\"]').click(); "
                          "document.activeElement.click(); return true"),
            true);
  d.page_eventually("return [...document.querySelectorAll('.ext-item h3')].some((e) => e.textContent === 'settings-ext')",
                    false);
  // Searches the raw answer instead of one field, so the name may not linger anywhere in it.
  EXPECT_EQ(d.call("feature_ext_get_extensions_list").text.find("settings-ext"), std::string::npos);
  EXPECT_EQ(d.diagnostics("settings"), d.clean());

  // The history's opener with a filter: only that extension's jobs; a row opens its traces.
  ASSERT_TRUE(record_jobs(d,
                          "('job_v1', '{}', '2026-12-20 08:00:00.000', '2026-12-20 08:00:01.000', 'success', "
                          "'video-optimizer', 'video', '/in/a.mp4', 2000000, '/in/a small.mp4', 500000), "
                          "('job_g1', '{}', '2026-12-20 08:01:00.000', '2026-12-20 08:01:02.000', 'error', "
                          "'gif-optimizer', 'gif', '/in/b.gif', 300000, NULL, NULL), "
                          "('job_v2', '{}', '2026-12-20 08:02:00.000', '2026-12-20 08:02:01.000', 'success', "
                          "'video-optimizer', 'video', '/in/c.mp4', 1000, '/in/c small.mp4', 800)",
                          3));
  // The gif job is one of three, so a filter that is not applied would show as extra rows.
  ASSERT_TRUE(d.call("feature_ext_show_jobs_history_window", {{"extensionName", "gif-optimizer"}}).ok);
  ASSERT_TRUE(d.shows("/settings/jobs-history?extension_name=gif-optimizer"));
  // The third cell of a row holds the extension's name.
  const std::string listed =
      "return [...document.querySelectorAll('.jobs-history-table tbody tr')].map((r) => r.children[2].textContent)";
  d.page_eventually(listed, json::array({"gif-optimizer"}));
  EXPECT_EQ(d.page("return document.getElementById('jobs-history-filter').value"), "gif-optimizer");
  // With the filter on, the only row left is job_g1, so the first match is the job whose traces
  // are expected.
  ASSERT_EQ(d.page("document.querySelector('[data-job-id]').click(); return true"), true);
  EXPECT_TRUE(eventually(
      [&] {
        // The object check comes first because value() throws on any other json, such as a null
        // answer while there is no such window.
        const json w = d.call("__test_window_state", {{"label", "debug_traces"}}).value;
        return w.is_object() && w.value("url", "") == "/debug-traces?job_id=job_g1";
      },
      test_support::default_timeout));
  // All extensions again, newest first.
  ASSERT_EQ(d.page("const f = document.getElementById('jobs-history-filter'); f.value = ''; "
                   "f.dispatchEvent(new Event('change')); return true"),
            true);
  d.page_eventually(listed, json::array({"video-optimizer", "gif-optimizer", "video-optimizer"}));
  // Clearing the filter must also take extension_name out of the address.
  EXPECT_EQ(d.page("return location.search"), "");
  EXPECT_EQ(d.diagnostics("settings"), d.clean());
  d.road.stop();
}

// Pictures of the five pages in light and dark, for a person to look at:
// written to $QUENLO_WEBUI_SHOTS when it is set, skipped otherwise.
TEST(WebUiSettingsBPictures, EachPageInLightAndDark) {
  // Checked before the session guard, so an ordinary run skips at once. An empty variable counts
  // as unset.
  const char* shots = std::getenv("QUENLO_WEBUI_SHOTS");
  if (shots == nullptr || *shots == '\0') GTEST_SKIP() << "QUENLO_WEBUI_SHOTS names no directory";
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  for (const std::string theme : {"Adwaita", "Adwaita:dark"}) {
    // Made inside the loop, so each theme gets a desktop of its own, started with that theme.
    SettingsDesktop d;
    d.start(theme);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(d.page_ready()) << d.log();
    ASSERT_TRUE(record_jobs(d,
                            "('job_1', '{}', '2026-12-20 08:00:00.000', '2026-12-20 08:00:01.000', 'success', "
                            "'video-optimizer', 'video', '/in/holiday.mp4', 20000000, '/in/holiday small.mp4', "
                            "5000000), ('job_2', '{}', '2026-12-20 08:01:00.000', '2026-12-20 08:01:02.000', "
                            "'error', 'gif-optimizer', 'gif', '/in/cat.gif', 300000, NULL, NULL)",
                            2));
    ASSERT_TRUE(d.call("feature_settings_show_settings_window", {{"page", "compression"}}).ok);
    ASSERT_TRUE(d.shows("/settings/compression"));
    // Any theme but plain "Adwaita" is filed as dark, so a third one would overwrite those
    // pictures. The names come out like settings-about-dark.png.
    const std::string suffix = theme == "Adwaita" ? "light" : "dark";
    for (const std::string page : {"compression", "jobs-history", "extensions", "software-update", "about"}) {
      ASSERT_TRUE(d.go("/settings/" + page));
      // The window to the front, then the screen.
      d.x.run("xdotool search --name Settings windowactivate --sync");
      d.x.run("import -window root '" + std::string(shots) + "/settings-" + page + "-" + suffix + ".png'");
      // And the end of a long page.
      if (d.page("const c = document.querySelector('.settings-content'); c.scrollTop = c.scrollHeight; "
                 "return c.scrollHeight > c.clientHeight") == true)
        d.x.run("import -window root '" + std::string(shots) + "/settings-" + page + "-end-" + suffix + ".png'");
    }
    // An import a link asked for, and its first answer.
    ASSERT_TRUE(d.go("/settings/extensions?import_url=%2Fno%2Fsuch%2Fmanifest.json"));
    d.page("document.getElementById('ext-import-start').click(); return true");
    // Waits for the failure message, so that the picture shows the answer and not an import still
    // under way.
    d.page_eventually("return document.querySelector('.ext-import-message')?.dataset.l10nId ?? null",
                      "extensions-import-failure");
    d.x.run("import -window root '" + std::string(shots) + "/settings-extensions-import-" + suffix + ".png'");
    d.road.stop();
  }
}

}  // namespace
}  // namespace quenlo::e2e
