/*
 * Checks that the TOML document built into the program reads to the expected model, and that
 * altered copies of it read or fail as intended. Small edit functions take the document's text and
 * return a changed copy; table-driven cases pair such an edit with an expected message or with a
 * check on the model. Because the rest of the document stays as it is, the altered spot decides
 * the result. An edit that cannot find its text throws, so a case cannot pass on an unaltered
 * document. Further tests cover the signing key, a JSON round trip, and agreement with Python's
 * tomllib.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "codec/base64.hpp"
#include "corvane/config/config.hpp"
#include "corvane/config/embedded.hpp"
#include "support/command.hpp"
#include "support/test_build.hpp"

namespace quenlo::corvane::config {
namespace {

using models::Color;
using models::ConfigRaw;
using models::Size;
using models::WindowConfig;

// The EXPECTED_ macros come from the build, so the expectations follow the hosts the build was set
// up with and are not fixed here.
const std::string kContent = EXPECTED_QUENLO_CONTENT_HOST;
const std::string kFallback = EXPECTED_QUENLO_MANIFEST_FALLBACK_HOST;
// Empty by default: then the document names no endpoint at all.
const std::string kAnalytics = EXPECTED_QUENLO_ANALYTICS_HOST;
// Without a host the URL is left empty altogether, since a path alone would be no usable address.
// Defined after kAnalytics because globals in one source are initialised in order.
const std::string kAnalyticsUrl = kAnalytics.empty() ? std::string() : kAnalytics + "/i/v0/e/";

// The whole model written out by hand, independent of the reader. A changed value in the document
// has to be changed here too, or the comparisons with this model fail.
ConfigRaw expected_raw() {
  // The colour '#0D0D0DCC' in decimal: 0D is 13 for red, green and blue, and CC is 204 for alpha.
  const Color dark{13, 13, 13, 204};
  // The four ordinary windows share the colour, have no radius and have blur on; they differ in
  // label, URL and the default and minimum sizes. The popover has other fields and is spelled out
  // below.
  auto window = [&](std::string label, std::string url, Size first, Size second) {
    return WindowConfig{WindowConfig::Default{label, url, dark, std::nullopt, true, first, second}};
  };
  // The signature's address is the module's own with ".signature" added.
  auto extension = [&](std::string name) {
    std::string url = kContent + "/cli-extensions/" + name + "/v1.mjs";
    return models::CliExtensionsPredefinedExtensionConfig{url, url + ".signature"};
  };
  return ConfigRaw{
      .deeplinks = {"quenlo"},
      .l10n = {"en", kContent + "/l10n/core/v1.json", kContent + "/l10n/react/v1.json"},
      .analytics = {"com.quenlo", "error-signal-recovery.txt", EXPECTED_QUENLO_POSTHOG_API_KEY,
                    kAnalyticsUrl, "quenlo-core"},
      .about = {kContent + "/licences/{platform}-v1.md", kContent + "/licences/{platform}-v1.md.signature"},
      .remote_config_manifest = {kContent + "/remote-config/manifest/v1.json",
                                 kContent + "/remote-config/manifest/v1.json.signature",
                                 kFallback + "/quenlo/internal-configs/releases/download/v1/v1.json",
                                 kFallback + "/quenlo/internal-configs/releases/download/v1/v1.json.signature", 2},
      .logging = {"debug", EXPECTED_QUENLO_LOGGING_DIRECTORY},
      .app_windows =
          {
              .main = window("main", "/", {880, 740}, {880, 340}),
              .settings = window("settings", "/settings", {1000, 680}, {1000, 680}),
              .debug_traces = window("debug_traces", "/debug-traces", {1000, 600}, {1000, 600}),
              .media_preview = window("media_preview", "/media-preview", {800, 600}, {600, 300}),
              .popover = WindowConfig{WindowConfig::Popover{"popover", "/popover", Color{0, 0, 0, 0}, 8.0, true,
                                                            {234, 126}, {234, 156}}},
          },
      .menu = {"main", 2.0,
               {{"quit", "CmdOrCtrl+Q"},
                {"show_main_window", std::nullopt},
                {"settings", "CmdOrCtrl+,"},
                {"dock_visibility", "CmdOrCtrl+Shift+D"}}},
      .database = {"8b8a9712-92a0-4f1b-9b85-97fb309850ab", "23dcb508-d4fd-4c3d-81c6-342b416c8c0e"},
      .store = {"remote_config_manifest", "bootstrapper", "dependencies_metadata", "about", "analytics", "l10n",
                "extensions", "extensions_remote_state", "extensions_publishers", "extensions_variables",
                "media_presets", "watch_directories_settings", "user_settings", "software_update"},
      .dependencies = {"dependencies_executable", 3, 2},
      .cli_extensions = {{extension("video-optimizer"), extension("gif-optimizer"), extension("images-optimizer"),
                          extension("pdf-optimizer")},
                         kContent + "/extensions-publishing/registry.json5",
                         kContent + "/extensions-publishing/registry.json5.signature"},
      .media_presets = {"{input} {counter}"},
      .js = {{33554432, 262144, 1048576}},
  };
}

// ---- Editing the embedded document -------------------------------------

using Edit = std::function<std::string(std::string)>;

// The range of a table: from its header line to the next header.
std::pair<size_t, size_t> table_range(const std::string& doc, const std::string& header) {
  // The newlines on both sides make the header match as a whole line, so "[menu]" is not found in
  // "[menu.items]". A header on the very first line of the document would not be found.
  const std::string line = "\n" + header + "\n";
  const size_t begin = doc.find(line);
  if (begin == std::string::npos) throw std::runtime_error("no table " + header);
  // The search starts at the newline that ends the header line, so a table with no keys, followed
  // at once by the next header, still ends in the right place. In "a\n[x]\n[y]\n" the header [x]
  // matches at 1, the search starts at 5, and the result is the range 2 to 6, which is "[x]\n".
  size_t end = doc.find("\n[", begin + line.size() - 1);
  if (end == std::string::npos) end = doc.size();
  // Both positions point at a newline, so one is added to start at the header itself and to stop
  // at the next "[". The last table has no next header and ends with the text; the clamp keeps its
  // end from passing the size.
  return {begin + 1, end + 1 > doc.size() ? doc.size() : end + 1};
}

// Replaces the first `from` inside the table `header` ("" for the top level
// before the first table).
Edit in_table(std::string header, std::string from, std::string to) {
  return [=](std::string doc) {
    // The default range is the top level, up to the first header. In a document without tables
    // npos + 1 wraps to 0, which leaves an empty range and leads to the throw below.
    size_t begin = 0, end = doc.find("\n[") + 1;
    if (!header.empty()) std::tie(begin, end) = table_range(doc, header);
    const size_t at = doc.find(from, begin);
    // The search itself runs on past the table, so a match that ends beyond the range is rejected.
    // Otherwise "= 2\n" could change a key of some later table and the case would test the wrong
    // thing.
    if (at == std::string::npos || at + from.size() > end) throw std::runtime_error("no '" + from + "' in " + header);
    return doc.replace(at, from.size(), to);
  };
}

// Takes one "key = value" line out of a table. The value has to fit on that line, as only the text
// up to the next newline goes.
Edit remove_line(std::string header, std::string key) {
  return [=](std::string doc) {
    auto [begin, end] = table_range(doc, header);
    // The leading newline ties the key to the start of a line, so "level" does not match inside a
    // longer key that ends in it. The " = " ties the other end, and expects a single space on each
    // side.
    const size_t at = doc.find("\n" + key + " = ", begin - 1);
    if (at == std::string::npos || at >= end) throw std::runtime_error("no key " + key + " in " + header);
    const size_t eol = doc.find('\n', at + 1);
    // Erases from the key through its newline and keeps the newline before it. For "\nlevel =
    // 1\nx", at is 0 and eol is 10, so ten characters go from position 1 and "\nx" remains.
    return doc.erase(at + 1, eol - at);
  };
}

// Takes out whole tables, header included. A subtable such as "[menu.items]" is a table of its own
// here and stays unless it is listed too.
Edit remove_tables(std::vector<std::string> headers) {
  return [=](std::string doc) {
    for (const auto& h : headers) {
      // Looked up again for each header, because the erasure before it has moved the positions of
      // what follows.
      auto [begin, end] = table_range(doc, h);
      doc.erase(begin, end - begin);
    }
    return doc;
  };
}

// Text put in front of the first header belongs to the top level of the document, which is how a
// case adds a root key in place of a removed table.
Edit prepend(std::string text) {
  return [=](std::string doc) { return text + doc; };
}

// Applies a first and b to its result, so b has to find its text in what a left behind. Nested
// calls chain more than two edits.
Edit both(Edit a, Edit b) {
  return [=](std::string doc) { return b(a(std::move(doc))); };
}

// The reader's message without the position that frames it.
std::string reader_message(const Error& e) {
  // Anchored at the end, so just the trailing position goes and the rest of the message stays.
  // Without this the expected texts would change whenever a line is added to the document.
  static const std::regex position(R"( at line \d+ column \d+$)");
  // The last link of the chain is the innermost cause, which holds the reader's own message.
  return std::regex_replace(e.chain().back(), position, "");
}

// Passed to load_from where the key is not the subject, so that the document alone can make the
// load fail.
const std::string kValidKey = std::string(remote_configs_signing_public_key_base64());

struct FailCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  // Applied to the embedded document when the test runs, not when the table is built; a throw for
  // missing text therefore fails that one case.
  Edit edit;
  // The whole text expected from the reader, without its position.
  std::string message;
};

class ConfigFailure : public ::testing::TestWithParam<FailCase> {};

// Two layers are checked apart: the outer context, which is the same for all cases, and the
// innermost message, which names the fault.
TEST_P(ConfigFailure, ReportsTheReadersMessageUnderTheReadContext) {
  const auto& c = GetParam();
  const std::string doc = c.edit(std::string(embedded_document()));
  auto r = load_from(doc, kValidKey);
  // The altered document is printed on failure, as the edit alone does not show what the reader
  // was given.
  ASSERT_FALSE(r.has_value()) << doc;
  EXPECT_EQ(r.error().message(), "config-read-invalid-app-config");
  EXPECT_EQ(reader_message(r.error()), c.message) << r.error().render();
}

const std::string kMain = "[app_windows.main]";
const std::string kPopover = "[app_windows.popover]";

// Some rows depend on TOML's structure. Removing "[menu]" alone leaves "[menu.items]", which still
// implies a menu, so the missing field is `id` and not `menu`. Array forms count the elements
// after the variant: ['popover', 'popover', '/popover'] has length 2 where 7 are needed. In the
// last row the old size_min is removed and a short one put right after the variant, ahead of the
// bad label, so the length fault is met first.
INSTANTIATE_TEST_SUITE_P(
    Altered, ConfigFailure,
    ::testing::Values(
        // A required key missing, one per table.
        FailCase{"deeplinks_scheme", remove_line("[deeplinks]", "scheme"), "missing field `scheme`"},
        FailCase{"manifest_fetch_attempts", remove_line("[remote_config_manifest]", "fetch_attempts"),
                 "missing field `fetch_attempts`"},
        FailCase{"analytics_api_url", remove_line("[analytics]", "posthog_api_url"),
                 "missing field `posthog_api_url`"},
        FailCase{"l10n_default_locale", remove_line("[l10n]", "default_locale"), "missing field `default_locale`"},
        FailCase{"about_signature", remove_line("[about]", "licences_signature_url_template"),
                 "missing field `licences_signature_url_template`"},
        FailCase{"logging_level", remove_line("[logging]", "level"), "missing field `level`"},
        FailCase{"logging_directory", remove_line("[logging]", "directory"), "missing field `directory`"},
        FailCase{"window_variant", remove_line(kMain, "variant"), "missing field `variant`"},
        FailCase{"window_label", remove_line(kMain, "label"), "missing field `label`"},
        FailCase{"window_url", remove_line("[app_windows.settings]", "url"), "missing field `url`"},
        FailCase{"window_color", remove_line("[app_windows.debug_traces]", "color"), "missing field `color`"},
        FailCase{"window_blur", remove_line("[app_windows.media_preview]", "blur_enabled"),
                 "missing field `blur_enabled`"},
        FailCase{"window_size_min", remove_line(kMain, "size_min"), "missing field `size_min`"},
        FailCase{"popover_size_with_content", remove_line(kPopover, "size_with_content"),
                 "missing field `size_with_content`"},
        FailCase{"menu_popover_offset", remove_line("[menu]", "popover_offset"), "missing field `popover_offset`"},
        FailCase{"menu_item_id", in_table("[menu.items]", "{ id = 'quit', keyboard", "{ keyboard"),
                 "missing field `id`"},
        FailCase{"database_stores", remove_line("[database]", "stores_file_name"), "missing field `stores_file_name`"},
        FailCase{"store_software_update", remove_line("[store]", "software_update_table_name"),
                 "missing field `software_update_table_name`"},
        FailCase{"js_gc_threshold", remove_line("[js.settings]", "default_gc_threshold"),
                 "missing field `default_gc_threshold`"},
        FailCase{"dependencies_unzip", remove_line("[dependencies]", "unzip_retries"), "missing field `unzip_retries`"},
        FailCase{"cli_registry_signature", remove_line("[cli_extensions]", "publishing_registry_signature_url"),
                 "missing field `publishing_registry_signature_url`"},
        FailCase{"predefined_signature",
                 in_table("[cli_extensions]", ", signature_url = '" + kContent + "/cli-extensions/gif-optimizer/v1.mjs.signature'", ""),
                 "missing field `signature_url`"},
        FailCase{"media_presets_pattern", remove_line("[media_presets]", "output_file_custom_name_default_pattern"),
                 "missing field `output_file_custom_name_default_pattern`"},
        // A table missing.
        FailCase{"no_deeplinks", remove_tables({"[deeplinks]"}), "missing field `deeplinks`"},
        FailCase{"no_l10n", remove_tables({"[l10n]"}), "missing field `l10n`"},
        FailCase{"no_analytics", remove_tables({"[analytics]"}), "missing field `analytics`"},
        FailCase{"no_about", remove_tables({"[about]"}), "missing field `about`"},
        FailCase{"no_manifest", remove_tables({"[remote_config_manifest]"}), "missing field `remote_config_manifest`"},
        FailCase{"no_logging", remove_tables({"[logging]"}), "missing field `logging`"},
        FailCase{"no_app_windows",
                 remove_tables({kMain, "[app_windows.settings]", "[app_windows.debug_traces]",
                                "[app_windows.media_preview]", kPopover}),
                 "missing field `app_windows`"},
        FailCase{"no_popover_window", remove_tables({kPopover}), "missing field `popover`"},
        FailCase{"no_main_window", remove_tables({kMain}), "missing field `main`"},
        FailCase{"no_menu", remove_tables({"[menu]", "[menu.items]"}), "missing field `menu`"},
        FailCase{"no_menu_items", remove_tables({"[menu.items]"}), "missing field `items`"},
        FailCase{"no_menu_keys", remove_tables({"[menu]"}), "missing field `id`"},
        FailCase{"no_dock_visibility_item", remove_line("[menu.items]", "dock_visibility"),
                 "missing field `dock_visibility`"},
        FailCase{"no_database", remove_tables({"[database]"}), "missing field `database`"},
        FailCase{"no_store", remove_tables({"[store]"}), "missing field `store`"},
        FailCase{"no_js", remove_tables({"[js.settings]"}), "missing field `js`"},
        FailCase{"no_js_settings", in_table("[js.settings]", "[js.settings]", "[js.limits]"),
                 "missing field `settings`"},
        FailCase{"no_dependencies", remove_tables({"[dependencies]"}), "missing field `dependencies`"},
        FailCase{"no_cli_extensions", remove_tables({"[cli_extensions]"}), "missing field `cli_extensions`"},
        FailCase{"no_media_presets", remove_tables({"[media_presets]"}), "missing field `media_presets`"},
        // Variants: case-sensitive, and the chosen record's own sizes.
        FailCase{"variant_capitalised", in_table(kMain, "'default'", "'Default'"),
                 "unknown variant `Default`, expected `default` or `popover`"},
        FailCase{"main_as_popover", in_table(kMain, "'default'", "'popover'"), "missing field `size_empty`"},
        FailCase{"popover_with_default_sizes", in_table(kPopover, "size_empty", "size_default"),
                 "missing field `size_empty`"},
        FailCase{"variant_integer", in_table(kMain, "'default'", "1"),
                 "invalid type: integer `1`, expected variant identifier"},
        FailCase{"variant_missing_beats_other_faults",
                 both(remove_line(kMain, "variant"), in_table(kMain, "label = 'main'", "label = 5")),
                 "missing field `variant`"},
        FailCase{"window_not_a_table",
                 both(remove_tables({kPopover}), in_table(kMain, kMain, "[app_windows]\npopover = 'x'\n" + kMain)),
                 "invalid type: string \"x\", expected internally tagged enum WindowConfig"},
        // Numbers.
        FailCase{"fetch_attempts_float", in_table("[remote_config_manifest]", "= 2\n", "= 2.0\n"),
                 "invalid type: floating point `2.0`, expected usize"},
        FailCase{"fetch_attempts_negative", in_table("[remote_config_manifest]", "= 2\n", "= -1\n"),
                 "invalid value: integer `-1`, expected usize"},
        FailCase{"fetch_attempts_string", in_table("[remote_config_manifest]", "= 2\n", "= '2'\n"),
                 "invalid type: string \"2\", expected usize"},
        FailCase{"download_retries_float", in_table("[dependencies]", "= 3\n", "= 3.0\n"),
                 "invalid type: floating point `3.0`, expected u64"},
        FailCase{"memory_limit_negative", in_table("[js.settings]", "33_554_432", "-1"),
                 "invalid value: integer `-1`, expected u64"},
        FailCase{"popover_offset_string", in_table("[menu]", "= 2\n", "= '2'\n"),
                 "invalid type: string \"2\", expected f64"},
        // A float in a message: shortest digits, then zeros.
        FailCase{"download_retries_large_float", in_table("[dependencies]", "= 3\n", "= 1e23\n"),
                 "invalid type: floating point `100000000000000000000000.0`, expected u64"},
        // Sizes and colours.
        FailCase{"size_three_numbers", in_table(kMain, "[880, 740]", "[880, 740, 1]"),
                 "invalid length 3, expected 2 elements in sequence"},
        FailCase{"size_one_number", in_table(kMain, "[880, 740]", "[880]"),
                 "invalid length 1, expected a tuple of size 2"},
        FailCase{"color_five_digits", in_table(kMain, "'#0D0D0DCC'", "'#0D0D0'"),
                 "Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff"},
        FailCase{"color_bad_digit", in_table(kMain, "'#0D0D0DCC'", "'#0G0D0DCC'"), "invalid digit found in string"},
        FailCase{"color_bad_alpha_digit", in_table(kMain, "'#0D0D0DCC'", "'#0D0D0DCZ'"),
                 "invalid digit found in string"},
        FailCase{"color_no_form_fits", in_table(kMain, "'#0D0D0DCC'", "{ red = 1, green = 2 }"),
                 "data did not match any variant of untagged enum Color"},
        FailCase{"color_channel_too_large", in_table(kMain, "'#0D0D0DCC'", "[1, 2, 300]"),
                 "data did not match any variant of untagged enum Color"},
        // Texts and booleans.
        FailCase{"scheme_number", in_table("[deeplinks]", "'quenlo'", "5"),
                 "invalid type: integer `5`, expected a string"},
        FailCase{"keyboard_number", in_table("[menu.items]", "'CmdOrCtrl+Q'", "1"),
                 "invalid type: integer `1`, expected a string"},
        FailCase{"blur_string", in_table(kMain, "blur_enabled = true", "blur_enabled = 'true'"),
                 "invalid type: string \"true\", expected a boolean"},
        // Arrays in place of records.
        FailCase{"deeplinks_empty_array", both(remove_tables({"[deeplinks]"}), prepend("deeplinks = []\n")),
                 "invalid length 0, expected struct DeeplinksConfig with 1 element"},
        FailCase{"window_short_array",
                 both(remove_tables({kPopover}),
                      in_table(kMain, kMain, "[app_windows]\npopover = ['popover', 'popover', '/popover']\n" + kMain)),
                 "invalid length 2, expected struct variant WindowConfig::Popover with 7 elements"},
        // The first fault in source order wins, not the first in declaration
        // order: [remote_config_manifest] comes before [l10n] in the text.
        FailCase{"source_order_between_tables",
                 both(in_table("[remote_config_manifest]", "= 2\n", "= -1\n"),
                      in_table("[l10n]", "'en'", "5")),
                 "invalid value: integer `-1`, expected usize"},
        FailCase{"source_order_within_window",
                 both(remove_line(kMain, "size_min"),
                      both(in_table(kMain, "variant = 'default'\n", "variant = 'default'\nsize_min = [1]\n"),
                           in_table(kMain, "label = 'main'", "label = 5"))),
                 "invalid length 1, expected a tuple of size 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Documents that read ------------------------------------------------

struct PassCase {
  // Used as the test's name under the same limits as in FailCase.
  const char* name;
  Edit edit;
  // Looks at what the edit was meant to change. It uses EXPECT macros, whose failures count
  // against the running case even from inside a lambda.
  std::function<void(const ConfigRaw&)> check;
};

class ConfigSuccess : public ::testing::TestWithParam<PassCase> {};

// Calls parse_document and not load_from, so no signing key is involved and the check receives the
// raw model.
TEST_P(ConfigSuccess, Reads) {
  const auto& c = GetParam();
  const std::string doc = c.edit(std::string(embedded_document()));
  auto r = parse_document(doc);
  ASSERT_TRUE(r.has_value()) << r.error().render() << "\n" << doc;
  c.check(*r);
}

// std::get throws if the main window holds the other variant, so this serves just the cases that
// leave it a default window.
const auto& main_window(const ConfigRaw& c) { return std::get<WindowConfig::Default>(c.app_windows.main.value); }

// Colours show the defaults best: '#fff' doubles each digit and gives 255 three times, and a form
// without alpha, be it text, array or table, gets 255 for it. In the window array the first
// element is the variant and the other seven fill the fields in order, with the integer 3 read as
// the radius 3.0. The largest integer, 9223372036854775807, is 2^63 - 1, the top of TOML's signed
// 64-bit range.
INSTANTIATE_TEST_SUITE_P(
    Altered, ConfigSuccess,
    ::testing::Values(
        PassCase{"keyboard_absent",
                 in_table("[menu.items]", "{ id = 'quit', keyboard = 'CmdOrCtrl+Q' }", "{ id = 'quit' }"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.menu.items.quit.keyboard, std::nullopt); }},
        PassCase{"radius_absent", remove_line(kPopover, "radius"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.app_windows.popover.radius(), std::nullopt); }},
        PassCase{"radius_float", in_table(kMain, "blur_enabled", "radius = 12.5\nblur_enabled"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).radius, 12.5); }},
        PassCase{"popover_offset_float", in_table("[menu]", "= 2\n", "= 2.0\n"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.menu.popover_offset, 2.0); }},
        PassCase{"fetch_attempts_zero", in_table("[remote_config_manifest]", "= 2\n", "= 0\n"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.remote_config_manifest.fetch_attempts, 0u); }},
        PassCase{"u64_largest", in_table("[js.settings]", "33_554_432", "9_223_372_036_854_775_807"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.js.settings.default_memory_limit, 9223372036854775807u); }},
        PassCase{"size_with_fraction", in_table(kMain, "[880, 740]", "[880.5, 740]"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).size_default, (Size{880.5, 740})); }},
        PassCase{"main_as_popover_with_its_sizes",
                 in_table(kMain, "variant = 'default'", "variant = 'popover'\nsize_empty = [1, 2]\nsize_with_content = [3, 4]"),
                 [](const ConfigRaw& c) {
                   // The variant decides the record, not the window's place: main is read as a
                   // popover here. Its old size_default and size_min are still in the text and
                   // count as unknown keys, which are ignored.
                   const auto& p = std::get<WindowConfig::Popover>(c.app_windows.main.value);
                   EXPECT_EQ(p.size_empty, (Size{1, 2}));
                   EXPECT_EQ(p.size_with_content, (Size{3, 4}));
                 }},
        PassCase{"unknown_keys_ignored",
                 both(in_table("[deeplinks]", "scheme =", "extra = [1, { a = 2 }]\nscheme ="),
                      both(in_table(kMain, "label", "title = 'Main'\nlabel"),
                           both(in_table("[menu.items]", "{ id = 'quit',", "{ title = 'Quit', id = 'quit',"),
                                both(in_table(kMain, kMain, "[app_windows.extra]\nvariant = 'nonsense'\n\n" + kMain),
                                     prepend("top_level_extra = 1979-05-27\n[unknown_table]\nx = 1\n"))))),
                 [](const ConfigRaw& c) { EXPECT_EQ(c, expected_raw()); }},
        PassCase{"color_short", in_table(kMain, "'#0D0D0DCC'", "'#fff'"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{255, 255, 255, 255})); }},
        PassCase{"color_without_hash", in_table(kMain, "'#0D0D0DCC'", "'0d0d0dcc'"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{13, 13, 13, 204})); }},
        PassCase{"color_six_digits_spaces", in_table(kMain, "'#0D0D0DCC'", "'  #0D0D0D '"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{13, 13, 13, 255})); }},
        PassCase{"color_rgb_array", in_table(kMain, "'#0D0D0DCC'", "[13, 13, 13]"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{13, 13, 13, 255})); }},
        PassCase{"color_rgba_array", in_table(kMain, "'#0D0D0DCC'", "[1, 2, 3, 4]"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{1, 2, 3, 4})); }},
        PassCase{"color_table", in_table(kMain, "'#0D0D0DCC'", "{ red = 13, green = 14, blue = 15 }"),
                 [](const ConfigRaw& c) { EXPECT_EQ(main_window(c).color, (Color{13, 14, 15, 255})); }},
        PassCase{"deeplinks_inline_table", both(remove_tables({"[deeplinks]"}), prepend("deeplinks = { scheme = 'quenlo' }\n")),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.deeplinks.scheme, "quenlo"); }},
        PassCase{"deeplinks_array", both(remove_tables({"[deeplinks]"}), prepend("deeplinks = ['quenlo', 'ignored']\n")),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.deeplinks.scheme, "quenlo"); }},
        PassCase{"window_as_array",
                 both(remove_tables({kPopover}),
                      in_table(kMain, kMain,
                               "[app_windows]\npopover = ['popover', 'p', '/p', [0, 0, 0, 0], 3, false, [1, 2], [3, 4]]\n" +
                                   kMain)),
                 [](const ConfigRaw& c) {
                   // The whole window is compared, so two array elements read into each other's
                   // fields would show.
                   EXPECT_EQ(c.app_windows.popover,
                             (WindowConfig{WindowConfig::Popover{"p", "/p", {0, 0, 0, 0}, 3.0, false, {1, 2}, {3, 4}}}));
                 }},
        PassCase{"empty_text", in_table("[deeplinks]", "'quenlo'", "''"),
                 [](const ConfigRaw& c) { EXPECT_EQ(c.deeplinks.scheme, ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The base case for the edits above: if the unaltered document does not read to this model, their
// results mean little.
TEST(EmbeddedConfig, ReadsToTheCompiledInValues) {
  auto r = parse_document(embedded_document());
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(*r, expected_raw());
}

// Writing and reading use the same descriptions, so a round trip alone would miss an error made
// both ways. The literal text below pins the written form as well.
TEST(EmbeddedConfig, DescriptionsWriteWhatTheyRead) {
  const ConfigRaw raw = expected_raw();
  const std::string text = codec::to_json_text(raw);
  // Pins details that a round trip cannot show: the variant comes first, the fields keep their
  // order, a colour is written as eight hex digits, and whole floats keep their ".0". A size is
  // written as an array of two numbers.
  EXPECT_NE(text.find(R"("popover":{"variant":"popover","label":"popover","url":"/popover","color":"#00000000",)"
                      R"("radius":8.0,"blur_enabled":true,"size_empty":[234.0,126.0],)"),
            std::string::npos)
      << text;
  auto back = codec::read_json<ConfigRaw>(text);
  ASSERT_TRUE(back.has_value()) << back.error().render();
  EXPECT_EQ(*back, raw);
}

TEST(EmbeddedConfig, InvalidTomlFailsUnderTheReadContext) {
  // A key with no value is a syntax error, so this fails in the TOML parser before any field is
  // looked at. It must still come under the same context as a wrong field.
  auto r = load_from("[deeplinks]\nscheme = \n", kValidKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config-read-invalid-app-config");
  // At least the context and one cause. The parser's wording is not pinned.
  EXPECT_GE(r.error().depth(), 2u);
}

TEST(EmbeddedConfig, LoadReadsTheCompiledInDocument) {
  ::unsetenv("QUENLO_TEST_CONFIG");
  // The variable is cleared first, as one inherited from the environment could put another
  // document in place of the built-in one.
  auto compiled = load();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().render();
  EXPECT_EQ(compiled->deeplinks.scheme, "quenlo");
}

TEST(EmbeddedConfig, LoadReadsTheTestReplacementInTheTestBuild) {
  // The replacement through the environment is expected in test builds alone, so other builds skip
  // the test.
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  // The process id keeps test processes that run at the same time from writing to one file.
  const auto path = std::filesystem::temp_directory_path() / ("quenlo-test-config-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, which flushes it, before load() opens the file.
    std::ofstream out(path, std::ios::binary);
    // The edit is called directly here. The scheme gets a value that the built-in document does
    // not have, so the result shows which document was read.
    out << in_table("[deeplinks]", "'quenlo'", "'quenlo-test'")(std::string(embedded_document()));
  }
  ::setenv("QUENLO_TEST_CONFIG", path.c_str(), 1);
  // The variable and the file are both cleaned up before the first assertion, because a fatal
  // failure returns from the test at once and would leave them to the tests after it.
  auto replaced = load();
  ::unsetenv("QUENLO_TEST_CONFIG");
  std::filesystem::remove(path);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().render();
  EXPECT_EQ(replaced->deeplinks.scheme, "quenlo-test");
}

// ---- The signing key ----------------------------------------------------

std::string generated_public_key_pem() {
  // The unique_ptr frees the key on each way out, including the throw. Key generation gives null
  // on failure, which is checked below together with the buffer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null checks stand first, so the write is not reached without both a key and a buffer.
  // PEM_write_bio_PUBKEY returns 1 on success.
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("keygen");
  char* data = nullptr;
  // data points into the buffer owned by bio and is not a copy; the string built below copies it
  // before bio is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool is_ed25519_public_key_pem(const std::string& pem) {
  // A memory BIO made this way reads straight from pem without copying it, so pem has to outlive
  // it, as it does here.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  // Text that is no PEM public key leaves key null and gives false. A valid key of another type,
  // such as RSA, gives false as well.
  return key && EVP_PKEY_is_a(key.get(), "ED25519");
}

TEST(SigningKey, CompiledInKeyIsAnEd25519PublicKeyPem) {
  auto r = load_from(embedded_document(), kValidKey);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // The two sizes agree: 113 bytes fill 37 groups of three and leave two over, so base64 needs 38
  // groups of four, 152 characters with one "=" at the end.
  EXPECT_EQ(kValidKey.size(), 152u);
  // The PEM text adds up to this: 27 bytes for the first line, 61 for the one line of key data and
  // 25 for the last, newlines included.
  EXPECT_EQ(r->remote_configs_signing_public_key.size(), 113u);
  EXPECT_TRUE(r->remote_configs_signing_public_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(is_ed25519_public_key_pem(r->remote_configs_signing_public_key));
}

// A newly generated key is used, so the result cannot come from the compiled-in one.
TEST(SigningKey, GeneratedKeyIsKeptAsItsPemTextAndSurroundingSpaceIsTrimmed) {
  const std::string pem = generated_public_key_pem();
  const std::string b64 = codec::base64_encode(pem);
  // Spaces, tabs and line ends stand on both sides, such as a key pasted into a build setting may
  // carry. Calling the mapping directly leaves the document's reader out of it.
  auto r = mappings::map_raw_config(expected_raw(), " \n\t" + b64 + "\r\n ");
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // The decoded PEM is kept byte for byte, with its own final newline; the trimming applies to the
  // base64 text around it.
  EXPECT_EQ(r->remote_configs_signing_public_key, pem);
  // These sections have to come through the mapping unchanged.
  EXPECT_EQ(r->app_windows, expected_raw().app_windows);
  EXPECT_EQ(r->js, expected_raw().js);
}

TEST(SigningKey, InvalidBase64FailsUnderItsOwnContext) {
  const std::string b64 = kValidKey;
  // Four kinds of bad input: a character outside the alphabet with the length kept at 152, the
  // final "=" cut off to leave 151, a newline in the middle, and no text at all. The third shows
  // that space is trimmed at the ends but not accepted inside.
  for (const std::string& bad : {b64.substr(0, 150) + "*=", b64.substr(0, b64.size() - 1), b64.substr(0, 70) + "\n" +
                                                                                          b64.substr(70),
                                 std::string()}) {
    auto r = mappings::map_raw_config(expected_raw(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64 is not valid base64");
    // The decoder's own cause has to stay below the context.
    EXPECT_GE(r.error().depth(), 2u);
  }
}

// ---- Agreement with Python's tomllib ------------------------------------

nlohmann::json window_json(const WindowConfig& w) {
  const auto& c = w.color();
  // The colour goes back to "#" and eight upper-case digits, so 13, 13, 13, 204 becomes
  // "#0D0D0DCC". It is compared as text, so the document must use that same spelling.
  nlohmann::json j = {{"variant", w.is_popover() ? "popover" : "default"},
                      {"label", w.label()},
                      {"url", w.url()},
                      {"color", fmt::format("#{:02X}{:02X}{:02X}{:02X}", c.red, c.green, c.blue, c.alpha)},
                      {"blur_enabled", w.blur_enabled()}};
  // An absent radius is left out and not written as null, because TOML has no null and the other
  // side simply lacks the key.
  if (w.radius()) j["radius"] = *w.radius();
  // The accessors hide which variant is held; the two lines below choose the key names that the
  // variant uses in the document.
  const auto first = w.first_size(), second = w.second_size();
  j[w.is_popover() ? "size_empty" : "size_default"] = {first.width, first.height};
  j[w.is_popover() ? "size_with_content" : "size_min"] = {second.width, second.height};
  return j;
}

// The model written back in the document's shape.
nlohmann::json document_json(const ConfigRaw& c) {
  using nlohmann::json;
  // A menu item without a shortcut has no keyboard key at all, for the same reason as the radius
  // above.
  auto item = [](const models::MenuItemConfig& i) {
    json j = {{"id", i.id}};
    if (i.keyboard) j["keyboard"] = *i.keyboard;
    return j;
  };
  // Made an array explicitly, since a json value that nothing was pushed to would be null and not
  // [].
  json extensions = json::array();
  for (const auto& e : c.cli_extensions.predefined_extensions)
    extensions.push_back({{"url", e.url}, {"signature_url", e.signature_url}});
  const auto& s = c.store;
  const auto& r = c.remote_config_manifest;
  // Nested braces of key and value pairs become JSON objects. Each key has to be spelled as in the
  // document, and a new field in the model needs a line here, or the comparison of sizes in
  // expect_same fails.
  return {
      {"deeplinks", {{"scheme", c.deeplinks.scheme}}},
      {"remote_config_manifest",
       {{"manifest_url", r.manifest_url},
        {"manifest_signature_url", r.manifest_signature_url},
        {"manifest_fallback_url", r.manifest_fallback_url},
        {"manifest_fallback_signature_url", r.manifest_fallback_signature_url},
        {"fetch_attempts", r.fetch_attempts}}},
      {"analytics",
       {{"package_name", c.analytics.package_name},
        {"signals_recovery_file_name", c.analytics.signals_recovery_file_name},
        {"posthog_api_key", c.analytics.posthog_api_key},
        {"posthog_api_url", c.analytics.posthog_api_url},
        {"posthog_library_name", c.analytics.posthog_library_name}}},
      {"l10n",
       {{"default_locale", c.l10n.default_locale},
        {"remote_translations_combined_core_url", c.l10n.remote_translations_combined_core_url},
        {"remote_translations_combined_react_url", c.l10n.remote_translations_combined_react_url}}},
      {"about",
       {{"licences_url_template", c.about.licences_url_template},
        {"licences_signature_url_template", c.about.licences_signature_url_template}}},
      {"logging", {{"level", c.logging.level}, {"directory", c.logging.directory}}},
      {"app_windows",
       {{"main", window_json(c.app_windows.main)},
        {"settings", window_json(c.app_windows.settings)},
        {"debug_traces", window_json(c.app_windows.debug_traces)},
        {"media_preview", window_json(c.app_windows.media_preview)},
        {"popover", window_json(c.app_windows.popover)}}},
      {"menu",
       {{"id", c.menu.id},
        {"popover_offset", c.menu.popover_offset},
        {"items",
         {{"quit", item(c.menu.items.quit)},
          {"show_main_window", item(c.menu.items.show_main_window)},
          {"settings", item(c.menu.items.settings)},
          {"dock_visibility", item(c.menu.items.dock_visibility)}}}}},
      {"database",
       {{"extensions_file_name", c.database.extensions_file_name},
        {"stores_file_name", c.database.stores_file_name}}},
      {"store",
       {{"remote_config_manifest_table_name", s.remote_config_manifest_table_name},
        {"bootstrapper_table_name", s.bootstrapper_table_name},
        {"dependencies_metadata_table_name", s.dependencies_metadata_table_name},
        {"about_table_name", s.about_table_name},
        {"analytics_table_name", s.analytics_table_name},
        {"l10n_table_name", s.l10n_table_name},
        {"extensions_table_name", s.extensions_table_name},
        {"extensions_remote_state_table_name", s.extensions_remote_state_table_name},
        {"extensions_publishers_table_name", s.extensions_publishers_table_name},
        {"extensions_variables_table_name", s.extensions_variables_table_name},
        {"media_presets_table_name", s.media_presets_table_name},
        {"watch_directories_settings_table_name", s.watch_directories_settings_table_name},
        {"user_settings_table_name", s.user_settings_table_name},
        {"software_update_table_name", s.software_update_table_name}}},
      {"js",
       {{"settings",
         {{"default_memory_limit", c.js.settings.default_memory_limit},
          {"default_max_stack_size", c.js.settings.default_max_stack_size},
          {"default_gc_threshold", c.js.settings.default_gc_threshold}}}}},
      {"dependencies",
       {{"directory_path", c.dependencies.directory_path},
        {"download_retries", c.dependencies.download_retries},
        {"unzip_retries", c.dependencies.unzip_retries}}},
      {"cli_extensions",
       {{"predefined_extensions", extensions},
        {"publishing_registry_url", c.cli_extensions.publishing_registry_url},
        {"publishing_registry_signature_url", c.cli_extensions.publishing_registry_signature_url}}},
      {"media_presets",
       {{"output_file_custom_name_default_pattern", c.media_presets.output_file_custom_name_default_pattern}}},
  };
}

// Numbers compare by value: the document writes sizes as integers that the
// model holds as floats.
void expect_same(const nlohmann::json& ours, const nlohmann::json& theirs, const std::string& path) {
  // Comes before the comparison of types so that 880 from Python matches 880.0 here. Doubles hold
  // integers exactly up to 2^53, far above the numbers in this document.
  if (ours.is_number() && theirs.is_number()) {
    EXPECT_EQ(ours.get<double>(), theirs.get<double>()) << path;
    return;
  }
  // type_name() returns a C string; making one side a std::string compares the characters and not
  // the pointers. A fatal failure leaves just this call, so the values beside it are still
  // compared.
  ASSERT_EQ(ours.type_name(), std::string(theirs.type_name())) << path;
  if (ours.is_object()) {
    // Equal sizes, together with each of their keys being found in ours below, mean that both
    // objects have the same keys. The loop alone would miss a key that only ours has.
    EXPECT_EQ(ours.size(), theirs.size()) << path;
    for (const auto& [k, v] : theirs.items()) {
      ASSERT_TRUE(ours.contains(k)) << path << "." << k;
      // The path grows on the way down, to a form like "$.menu.items.quit.id", so a failure names
      // the exact value.
      expect_same(ours.at(k), v, path + "." + k);
    }
  } else if (ours.is_array()) {
    // Fatal, because the loop below indexes both arrays by the size of ours.
    ASSERT_EQ(ours.size(), theirs.size()) << path;
    for (size_t i = 0; i < ours.size(); ++i) expect_same(ours[i], theirs[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(ours, theirs) << path;
  }
}

// Compares with an independent TOML reader, which would show an error that the reader and the
// hand-written model have in common.
TEST(EmbeddedConfig, PythonTomllibReadsTheSameValues) {
  // tomllib belongs to Python's standard library from 3.11 on; an older Python fails the import,
  // and the test is then skipped, not failed.
  if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with tomllib missing";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quenlo-config-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto toml_path = dir / "config.toml";
  {
    // The scope closes the file before Python opens it.
    std::ofstream out(toml_path, std::ios::binary);
    out << embedded_document();
  }
  // The script is in single quotes for the shell, so the Python code uses double quotes inside.
  // The path follows as its own quoted argument, read as sys.argv[1]. tomllib.load needs the file
  // opened in binary mode.
  const std::string command = "python3 -c 'import json, sys, tomllib; "
                              "print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))' '" +
                              toml_path.string() + "'";
  const auto result = test_support::run_command(command);
  EXPECT_EQ(result.status, 0);
  // Removed before the output is parsed, since json::parse throws on output that is no JSON and
  // would leave the directory behind.
  std::filesystem::remove_all(dir);
  const auto theirs = nlohmann::json::parse(result.output);

  auto ours = parse_document(embedded_document());
  ASSERT_TRUE(ours.has_value()) << ours.error().render();
  // "$" stands for the root of the document in the paths that failures print.
  expect_same(document_json(*ours), theirs, "$");
}

}  // namespace
}  // namespace quenlo::corvane::config
