// The JSON forms of the structured settings: what reads, what is refused and
// what is written back.
#include "features/usersettings/types.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "corvane/js/runtime.hpp"

namespace quenlo::features::usersettings {
namespace {

using corvane::js::runtime::RuntimeConfig;

// Reads `input` as T and writes it back; the written text, or "refused: " and the reader's message.
template <class T>
std::string round_trip(std::string_view input) {
  // Both outcomes end up as one string, so a case needs a single expected text. Writing back what
  // was read also shows what reading dropped or reordered: {"depth":3,"type":"limited"} returns
  // with the type first.
  auto read = codec::read_json<T>(input);
  if (!read) return "refused: " + read.error().message();
  return codec::to_json_text(*read);
}

// The reader is a plain function pointer, so round_trip for different types fits the same
// parameter type and all the forms can share one suite.
struct FormCase {
  std::string name;
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;  // the written text, or a prefix of "refused: ..."
};

// ctest lists the case by its name rather than its bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Each FormCase becomes a test of its own, so one failing form does not hide the others.
class Forms : public ::testing::TestWithParam<FormCase> {};

// An expected text starting with "refused" is matched as a prefix, and anything else must match
// exactly. A bare "refused" therefore accepts any reason, while a longer one also pins the start
// of the message. Written JSON cannot be mistaken for a refusal, as these forms begin with a brace
// or a quote.
TEST_P(Forms, ReadAndWrittenBack) {
  const auto& c = GetParam();
  const std::string got = c.read(c.input);
  if (c.expected.starts_with("refused"))
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  else
    EXPECT_EQ(got, c.expected);
}

// The names become test names, so they must be unique and made of letters, digits and underscores.
// Several rows sit on a limit: depth takes 18446744073709551615, the largest 64-bit unsigned
// value, without losing digits, and port takes 65535 but refuses 65536. Unknown members are
// ignored when read and gone when written. RuntimeConfig also reads from an array by position, so
// [1,2,3] fills memory_limit, max_stack_size and gc_threshold in turn, but two elements are
// refused.
INSTANTIATE_TEST_SUITE_P(
    UserSettings, Forms,
    ::testing::Values(
        FormCase{"depth_limited_zero", round_trip<DropDirectoriesDepth>, R"({"type":"limited","depth":0})",
                 R"({"type":"limited","depth":0})"},
        FormCase{"depth_type_after_members", round_trip<DropDirectoriesDepth>, R"({"depth":3,"type":"limited"})",
                 R"({"type":"limited","depth":3})"},
        FormCase{"depth_max", round_trip<DropDirectoriesDepth>, R"({"type":"limited","depth":18446744073709551615})",
                 R"({"type":"limited","depth":18446744073709551615})"},
        FormCase{"depth_unlimited_ignores_depth", round_trip<DropDirectoriesDepth>, R"({"type":"unlimited","depth":5})",
                 R"({"type":"unlimited"})"},
        FormCase{"depth_limited_unknown_member_ignored", round_trip<DropDirectoriesDepth>,
                 R"({"type":"limited","depth":2,"x":true})", R"({"type":"limited","depth":2})"},
        FormCase{"depth_limited_without_depth", round_trip<DropDirectoriesDepth>, R"({"type":"limited"})",
                 "refused: missing field `depth`"},
        FormCase{"depth_capitalised_tag", round_trip<DropDirectoriesDepth>, R"({"type":"Limited","depth":1})",
                 "refused: unknown variant `Limited`"},
        FormCase{"depth_negative", round_trip<DropDirectoriesDepth>, R"({"type":"limited","depth":-1})", "refused"},
        FormCase{"depth_fraction", round_trip<DropDirectoriesDepth>, R"({"type":"limited","depth":1.5})", "refused"},
        FormCase{"depth_string", round_trip<DropDirectoriesDepth>, R"({"type":"limited","depth":"1"})", "refused"},
        FormCase{"port_random", round_trip<EmbeddedWebserverPortParams>, R"({"type":"randomOnAppStart"})",
                 R"({"type":"randomOnAppStart"})"},
        FormCase{"port_max", round_trip<EmbeddedWebserverPortParams>, R"({"port":65535,"type":"manual"})",
                 R"({"type":"manual","port":65535})"},
        FormCase{"port_zero", round_trip<EmbeddedWebserverPortParams>, R"({"type":"manual","port":0})",
                 R"({"type":"manual","port":0})"},
        FormCase{"port_too_large", round_trip<EmbeddedWebserverPortParams>, R"({"type":"manual","port":65536})",
                 "refused: invalid value: integer `65536`"},
        FormCase{"port_negative", round_trip<EmbeddedWebserverPortParams>, R"({"type":"manual","port":-1})",
                 "refused: invalid value: integer `-1`"},
        FormCase{"port_manual_without_port", round_trip<EmbeddedWebserverPortParams>, R"({"type":"manual"})",
                 "refused: missing field `port`"},
        FormCase{"behaviour_add", round_trip<MainWindowFileDropBehaviour>, R"("add")", R"("add")"},
        FormCase{"behaviour_replace", round_trip<MainWindowFileDropBehaviour>, R"("replace")", R"("replace")"},
        FormCase{"behaviour_capitalised", round_trip<MainWindowFileDropBehaviour>, R"("Replace")",
                 "refused: unknown variant `Replace`"},
        FormCase{"behaviour_index", round_trip<MainWindowFileDropBehaviour>, "1", "refused: invalid type"},
        FormCase{"behaviour_object", round_trip<MainWindowFileDropBehaviour>, R"({"add":null})",
                 "refused: invalid type"},
        FormCase{"js_object_any_order", round_trip<RuntimeConfig>,
                 R"({"gc_threshold":3,"memory_limit":1,"max_stack_size":2,"other":0})",
                 R"({"memory_limit":1,"max_stack_size":2,"gc_threshold":3})"},
        FormCase{"js_array", round_trip<RuntimeConfig>, "[1,2,3]",
                 R"({"memory_limit":1,"max_stack_size":2,"gc_threshold":3})"},
        FormCase{"js_missing_member", round_trip<RuntimeConfig>, R"({"memory_limit":1,"max_stack_size":2})",
                 "refused: missing field `gc_threshold`"},
        FormCase{"js_short_array", round_trip<RuntimeConfig>, "[1,2]", "refused"},
        FormCase{"js_negative", round_trip<RuntimeConfig>, R"({"memory_limit":-1,"max_stack_size":2,"gc_threshold":3})",
                 "refused"},
        FormCase{"secret", round_trip<EmbeddedWebserverApiSecretParams>, R"({"secret":"quenlo_x"})",
                 R"({"secret":"quenlo_x"})"}),
    [](const auto& info) { return info.param.name; });

// Compared as text because parsed JSON objects would be equal in any member order. The two flags
// differ, so swapping them would show as well.
TEST(UserSettingsForms, WebServerSettingsAreWrittenInTheirOrder) {
  EmbeddedWebserverSettings settings{true, false, embedded_webserver_port::Manual{8080}};
  EXPECT_EQ(codec::to_json_text(settings),
            R"({"httpApiEnabled":true,"mcpEnabled":false,"port":{"type":"manual","port":8080}})");
}

// The minimums are 384000 for the memory limit, 256000 for the stack size and 512000 for the GC
// threshold. Exactly these values pass, and one less in any of them fails with that member's own
// id.
TEST(UserSettingsForms, JsMinimumsAreCheckedInOrderAndIncludeTheirBoundary) {
  struct Case {
    RuntimeConfig config;
    std::string error;  // empty: accepted
  };
  // The last two rows fix the order of the checks. With {0, 0, 0} only the memory limit is named,
  // and with {384000, 0, 0} that check passes and the stack size is named before the threshold.
  const Case cases[] = {
      {{384000, 256000, 512000}, ""},
      {{383999, 256000, 512000}, "store-set-js-settings-memory-limit-too-small"},
      {{384000, 255999, 512000}, "store-set-js-settings-max-stack-size-too-small"},
      {{384000, 256000, 511999}, "store-set-js-settings-gc-threshold-too-small"},
      {{0, 0, 0}, "store-set-js-settings-memory-limit-too-small"},
      {{384000, 0, 0}, "store-set-js-settings-max-stack-size-too-small"},
  };
  for (const auto& c : cases) {
    auto checked = c.config.validate();
    // The trace shows the configuration as JSON, since the cases have no names.
    SCOPED_TRACE(codec::to_json_text(c.config));
    // In the other branch a configuration that was accepted by mistake yields an empty text, so
    // the comparison fails cleanly instead of asking a success for its error.
    if (c.error.empty())
      EXPECT_TRUE(checked);
    else
      EXPECT_EQ(checked ? "" : checked.error().render(), c.error);
  }
}

}  // namespace
}  // namespace quenlo::features::usersettings
