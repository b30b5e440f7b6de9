// The reusable presets commands through the real binary's headless socket, as
// the web UI calls them: the list changes, the values of one preset, the
// popover's choice, the name preview, the change event and the shared data
// document that mirrors the list.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "e2e/analytics_bodies.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;

// The tests expect this event to arrive with a JSON null payload, so it only says that the list
// changed; the new state comes from the command's own answer.
constexpr const char* kChanged = "media-presets-reusable-changed";

// The program over the main-road fixtures, initialised: one preset exists.
struct Presets {
  // Declared first because program and home below are references into it and are bound in
  // declaration order.
  MainRoad road;
  Running& program = road.program;
  ContentHome& home = road.home;

  void start() { road.start(); }

  // "= <answer>" or "! <rejection>".
  std::string call(const std::string& command, const json& args = json::object()) {
    // The text after "= " is the answer as it came, not parsed and dumped again, so comparisons
    // with it are exact down to key order and spacing. A rejection becomes a string too, which
    // lets one table hold both outcomes.
    auto answer = program.call("feature_mediapresets_" + command, args);
    return answer.ok ? "= " + answer.text : "! " + answer.error();
  }

  // A change that succeeds: its state, after the change event arrived.
  json change(const std::string& command, const json& args = json::object()) {
    // Only for commands that must succeed and announce themselves; refusals and the setters of
    // single values go through call() instead. The checks are EXPECT because gtest's ASSERT macros
    // can't be used in a function that returns a value, so a failed command still waits for the
    // event and returns whatever value it got.
    auto answer = program.call("feature_mediapresets_" + command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    auto event = program.client->wait_event(kChanged);
    // A missing event is turned into the string "no event", which differs from the expected null,
    // so a timeout and a wrong payload both fail here and show what was received.
    EXPECT_EQ(event ? *event : json("no event"), json(nullptr)) << command;
    return answer.value;
  }
};

// Returns the ids in list order and checks on the way that each orderIndex equals the item's
// position, so every list read through here must be numbered from 0 without gaps, also after a
// delete or a reorder.
std::vector<std::string> ids_of(const json& state) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < state.at("items").size(); ++i) {
    const json& item = state.at("items").at(i);
    EXPECT_EQ(item.at("orderIndex"), i) << state.dump();
    ids.push_back(item.at("id").get<std::string>());
  }
  return ids;
}

std::string with_ids(std::string text, const std::map<std::string, std::string>& ids) {
  // Replaces every occurrence of each mark. The search goes on behind the inserted text, so a
  // replacement that contains its own mark can't loop forever. Only marks in the map are touched:
  // "{input}" and "{counter}" in the file name patterns pass through unchanged.
  for (const auto& [mark, id] : ids)
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + id.size()))
      text.replace(at, mark.size(), id);
  return text;
}

TEST(PresetsE2e, ReusablePresetsAreManagedThroughTheSocket) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Presets p;
  p.start();
  ASSERT_TRUE(p.program.client);

  auto first = p.program.call("feature_mediapresets_get_reusable_media_presets_state");
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_EQ(first.value.at("items").size(), 1u) << first.text;
  const std::string a = first.value.at("items").at(0).at("id");
  EXPECT_EQ(first.value.at("selectedId"), a);

  // Values of "a" before the list changes: the copies below take them.
  EXPECT_EQ(p.call("set_output_directory", {{"id", a}, {"params", {{"type", "custom"}, {"directory", "/out"}}}}),
            "= null");
  EXPECT_EQ(p.call("set_media_presets", {{"id", a}, {"mediaType", "video"}, {"presets", {{"crf", 20}}}}), "= null");

  // A new preset goes to the front and becomes the selected one: the list is now b, a.
  const json created = p.change("create_reusable_media_presets");
  const std::vector<std::string> after_create = ids_of(created);
  ASSERT_EQ(after_create.size(), 2u);
  const std::string b = after_create[0];
  EXPECT_EQ(after_create[1], a);
  EXPECT_EQ(created.at("selectedId"), b);

  // The copy lands right behind its source and is selected, so the list is now b, a, c. From here
  // on c carries the custom directory and the crf of 20 that were set on a.
  const json duplicated = p.change("duplicate_reusable_media_presets", {{"id", a}});
  const std::vector<std::string> after_duplicate = ids_of(duplicated);
  ASSERT_EQ(after_duplicate.size(), 3u);
  const std::string c = after_duplicate[2];
  EXPECT_EQ(after_duplicate[1], a) << "the copy follows its source";
  EXPECT_EQ(duplicated.at("selectedId"), c);
  EXPECT_EQ(duplicated.at("items").at(2).at("displayName"), created.at("items").at(0).at("displayName"))
      << "a copy is named as a new preset";

  // The name is trimmed at both ends, and not only of ASCII blanks: U+3000 is the ideographic
  // space. What remains is "Mine".
  const json renamed = p.change("rename_reusable_media_presets", {{"id", c}, {"displayName", " \u3000Mine\t"}});
  EXPECT_EQ(renamed.at("items").at(2).at("displayName"), "Mine");
  EXPECT_EQ(ids_of(p.change("reorder_reusable_media_presets", {{"orderedIds", {c, a, b}}})),
            (std::vector<std::string>{c, a, b}));
  // The steps below expect a as the selected preset, and the delete after them needs it selected
  // and in the middle of c, a, b so that there is a next one to move to.
  EXPECT_EQ(p.change("select_reusable_media_presets", {{"id", a}}).at("selectedId"), a);

  const std::map<std::string, std::string> ids{{"{a}", a}, {"{b}", b}, {"{c}", c}};
  // One command with its arguments as JSON text and the answer in the form call() gives. Both
  // texts may hold the marks for ids, and expect also those for names. An expect that ends in ": "
  // is compared as a prefix only.
  struct Step {
    std::string command;
    std::string args;
    std::string expect;
  };
  // The steps run in order against one program and build on each other: a getter often checks the
  // setter just before it, and the last popover step leaves a chosen for the delete check after
  // the loop. Insert or move steps with that in mind.
  const std::vector<Step> steps{
      // The copy holds what its source had, the new preset the defaults.
      {"get_media_presets", R"({"id":"{c}","mediaType":"video"})", R"(= {"crf":20,"quality":{"type":"high"}})"},
      {"get_output_directory", R"({"id":"{c}"})", R"(= {"type":"custom","directory":"/out"})"},
      {"get_output_directory", R"({"id":"{b}"})", R"(= {"type":"sameAsInput"})"},
      {"get_output_filename", R"({"id":"{b}"})", R"(= {"type":"buildFromPattern","pattern":"{input} {counter}"})"},
      {"get_input_file_behaviour", R"({"id":"{b}"})", R"(= {"type":"keep"})"},
      {"get_enable_copy_fs_metadata", R"({"id":"{b}"})", "= false"},
      {"get_media_presets", R"({"id":"{b}","mediaType":"gif"})", "= {}"},
      // Values of a preset that is not the selected one.
      {"set_enable_copy_fs_metadata", R"({"id":"{c}","enabled":true})", "= null"},
      {"get_enable_copy_fs_metadata", R"({"id":"{c}"})", "= true"},
      {"set_output_filename", R"({"id":"{c}","params":{"type":"specificName","name":"n"}})", "= null"},
      {"get_output_filename", R"({"id":"{c}"})", R"(= {"type":"specificName","name":"n"})"},
      {"set_input_file_behaviour", R"({"id":"{c}","params":{"type":"moveToTrash"}})", "= null"},
      {"get_input_file_behaviour", R"({"id":"{c}"})", R"(= {"type":"moveToTrash"})"},
      {"set_media_presets", R"({"id":"{c}","mediaType":"video","presets":[1]})",
       "! media-presets-normalize-with-predefined\n\nCaused by:\n    media-presets-normalize-presets-not-object"},
      {"get_media_presets", R"({"id":"{c}","mediaType":"video"})", R"(= {"crf":20,"quality":{"type":"high"}})"},
      // Refusals leave everything as it was.
      {"set_output_directory", R"({"id":"nope","params":{"type":"sameAsInput"}})", "! media-presets-item-missing"},
      {"get_output_directory", R"({"id":"nope"})", "! media-presets-item-missing"},
      {"select_reusable_media_presets", R"({"id":"nope"})", "! media-presets-item-missing"},
      {"duplicate_reusable_media_presets", R"({"id":"nope"})", "! media-presets-duplicate-source-missing"},
      {"rename_reusable_media_presets", R"({"id":"nope","displayName":" \t"})", "! media-presets-rename-empty-name"},
      {"rename_reusable_media_presets", R"({"id":"nope","displayName":"x"})", "! media-presets-rename-item-missing"},
      {"delete_reusable_media_presets", R"({"id":"nope"})", "! media-presets-delete-item-missing"},
      {"reorder_reusable_media_presets", R"({"orderedIds":["{a}","{b}"]})", "! media-presets-reorder-count-mismatch"},
      {"reorder_reusable_media_presets", R"({"orderedIds":["{a}","{b}","{b}"]})",
       "! media-presets-reorder-item-missing"},
      {"reset_reusable_media_presets", R"({"id":"nope"})", "! media-presets-item-missing"},
      {"set_popover_reusable_media_presets_id", R"({"id":"nope"})", "! media-presets-item-missing"},
      {"get_reusable_media_presets_state", "{}", R"(= {"items":[)"
                                                 R"({"id":"{c}","displayName":"Mine","orderIndex":0},)"
                                                 R"({"id":"{a}","displayName":"A","orderIndex":1},)"
                                                 R"({"id":"{b}","displayName":"B","orderIndex":2}],"selectedId":"{a}"})"},
      // The popover's choice.
      {"get_popover_reusable_media_presets_id", "{}", "= null"},
      {"set_popover_reusable_media_presets_id", R"({"id":"{a}"})", "= null"},
      {"get_popover_reusable_media_presets_id", "{}", R"(= "{a}")"},
      {"set_popover_reusable_media_presets_id", R"({"id":null})", "= null"},
      {"get_popover_reusable_media_presets_id", "{}", "= null"},
      {"set_popover_reusable_media_presets_id", R"({"id":"{a}"})", "= null"},
      // The preview: a fixed sample, the default pattern for a blank one.
      {"get_output_file_name_preview", R"({"pattern":"{input}"})", R"(= "kittens.mp4")"},
      {"get_output_file_name_preview", R"({"pattern":"{quality}-{resolution}"})", R"(= "1080p-1x.mp4")"},
      {"get_output_file_name_preview", R"({"pattern":"  "})", R"(= "kittens 1.mp4")"},
      {"get_output_file_name_preview", R"({"pattern":" {Input} {x"})", R"(= " {Input} {x.mp4")"},
      // Arguments are read before anything runs.
      {"set_enable_copy_fs_metadata", R"({"id":"{c}","enabled":"yes"})",
       "! invalid args `enabled` for command `feature_mediapresets_set_enable_copy_fs_metadata`: "},
      {"get_media_presets", R"({"id":"{c}","mediaType":"Video"})",
       "! invalid args `mediaType` for command `feature_mediapresets_get_media_presets`: "},
  };
  // Names of the first two as they are now (localised default names).
  std::map<std::string, std::string> names = ids;
  // The state from the rename still serves here, since reordering and selecting change no names.
  // The marks include the quotes because dump() yields a quoted, escaped JSON string:
  // "displayName":"A" has its whole "A" replaced. The third preset needs no mark, its name being
  // fixed as "Mine".
  for (const json& item : renamed.at("items")) {
    if (item.at("id") == a) names["\"A\""] = item.at("displayName").dump();
    if (item.at("id") == b) names["\"B\""] = item.at("displayName").dump();
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string args = with_ids(step.args, ids);
    // The marks are filled in before parsing, so the arguments are ordinary JSON by the time they
    // are read.
    const std::string got = p.call(step.command, json::parse(args));
    const std::string want = with_ids(step.expect, names);
    // For unreadable arguments only the part naming the argument and the command is pinned; the
    // reason that follows is left open.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << "step " << i << ": " << got;
    } else {
      EXPECT_EQ(got, want) << "step " << i << ": " << step.command << " " << args;
    }
  }

  // Deleting the selected preset selects the one after it, and drops it as
  // the popover's choice.
  EXPECT_EQ(p.change("delete_reusable_media_presets", {{"id", a}}).at("selectedId"), b);
  // The steps left a as the popover's choice, so null here shows that the delete cleared it.
  EXPECT_EQ(p.call("get_popover_reusable_media_presets_id"), "= null");
  EXPECT_EQ(p.call("get_output_directory", {{"id", a}}), "! media-presets-item-missing");
  // The socket refuses the deleted id whether or not its values remain, so the database itself is
  // asked. An underscore in LIKE matches any single character, which makes the pattern slightly
  // wider than the key prefix and a count of zero no weaker.
  EXPECT_EQ(p.home.query(p.home.stores_database,
                         "SELECT count(*) FROM media_presets WHERE key LIKE 'media_presets_reusable_" + a + "_%';"),
            "0\n");

  // Reset brings back the predefined presets and the default parameters.
  p.change("reset_reusable_media_presets", {{"id", c}});
  // Before the reset c had a crf of 20, the directory /out and metadata copying switched on; each
  // getter now gives what the new preset b gave in the steps.
  EXPECT_EQ(p.call("get_media_presets", {{"id", c}, {"mediaType", "video"}}), R"(= {"quality":{"type":"high"}})");
  EXPECT_EQ(p.call("get_output_directory", {{"id", c}}), R"(= {"type":"sameAsInput"})");
  EXPECT_EQ(p.call("get_enable_copy_fs_metadata", {{"id", c}}), "= false");

  // With a gone the list was c, b. Removing b leaves a single preset, which the next line shows
  // can't be deleted.
  EXPECT_EQ(ids_of(p.change("delete_reusable_media_presets", {{"id", b}})), (std::vector<std::string>{c}));
  EXPECT_EQ(p.call("delete_reusable_media_presets", {{"id", c}}), "! media-presets-delete-last-item");

  // The shared data document follows the list.
  const json document = json::parse(test_support::read_file(p.home.data / "quenlo.json"));
  // Compared as parsed JSON, so key order and spacing in the file don't matter. Each option
  // carries just the id and the display name, the latter as "title"; the name also shows that the
  // reset kept it.
  EXPECT_EQ(document.at("reusable_presets").at("options"), json::parse(R"([{"id":")" + c + R"(","title":"Mine"}])"));
  p.program.stop();
}

// The first object named `event` anywhere in a posted body.
std::optional<json> posted_event(const std::string& body, const std::string& event) {
  // Parsing without exceptions gives a discarded value for a body that isn't JSON. That is neither
  // object nor array, so the result is simply empty.
  const json parsed = json::parse(body, nullptr, false);
  std::optional<json> found;
  // The lambda receives itself as a parameter because it can't refer to its own name while being
  // defined. The walk is depth first and stops at the first match, whether the event is the whole
  // body or sits inside a batch.
  auto visit = [&](const json& value, auto& self) -> void {
    if (found) return;
    if (value.is_object() && value.value("event", "") == event) {
      found = value;
      return;
    }
    if (value.is_structured())
      for (const auto& child : value) self(child, self);
  };
  visit(parsed, visit);
  return found;
}

// One change is reported with a summary of the selected preset of each of
// the four media types.
TEST(PresetsE2e, AChangeIsPostedWithTheSummaryOfEveryMediaType) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // Set up before the program, which is given its address at start.
  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  Presets p;
  p.road.start(analytics.url("/i/v0/e/"));
  ASSERT_TRUE(p.program.client);
  p.change("create_reusable_media_presets");

  const std::string name = "desktop.quenlo.media_presets.update";
  // The needle has no space after the colon, so it matches compact JSON only.
  ASSERT_TRUE(wait_for_body(analytics, "\"event\":\"" + name + "\"")) << json(bodies(analytics)).dump();
  std::optional<json> update;
  // Other events may be posted as well, so the bodies are searched in turn until one holds the
  // update.
  for (const std::string& body : bodies(analytics))
    if (!update) update = posted_event(body, name);
  ASSERT_TRUE(update);
  const json& summary = update->at("properties").at("media_presets_summary");
  for (const char* type : {"video", "image", "gif", "pdf"})
    EXPECT_TRUE(summary.contains(type)) << type << " in " << summary.dump();
  // Creating a preset also selects it, so the summary describes the new one, whose video quality
  // is the default "high".
  EXPECT_EQ(summary.at("video").at("quality").at("type"), "high") << summary.dump();
  p.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
