// The orders in which the settings window lists extensions and variables,
// the publisher's address, the health check's directory name and the
// records' JSON forms.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "codec/codec.hpp"
#include "features/ext/management/healthcheck.hpp"
#include "features/ext/management/management.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"
#include "support/ipc_client.hpp"
#include "utils/siphash.hpp"
#include "support/failure.hpp"

namespace quenlo::features::ext::management {
namespace {

using storage::ExtensionKind;
using MediaType = mf::MediaType;

// Sets just name, kind and media type, the three values the order is tested on. Everything else
// keeps its default and is equal on both sides of a row.
storage::Extension ext(const std::string& name, ExtensionKind kind, MediaType type) {
  storage::Extension e;
  e.name = name;
  e.kind = kind;
  e.supportedMediaType = type;
  return e;
}

constexpr auto kPredefined = ExtensionKind::EmbeddedPredefined;
constexpr auto kImported = ExtensionKind::External;

// `first` comes strictly before `second`.
struct ListCase {
  const char* name;
  storage::Extension first;
  storage::Extension second;
};

// Each row is one pair, so a failing test names the rule that broke.
class ListOrder : public ::testing::TestWithParam<ListCase> {};

// Checks what std::sort demands of a comparison: if one comes before two, two may not come before
// one, and nothing comes before itself. Breaking either makes sorting undefined behaviour.
TEST_P(ListOrder, PutsTheFirstBeforeTheSecond) {
  const ListCase& c = GetParam();
  EXPECT_TRUE(list_order(c.first, c.second));
  EXPECT_FALSE(list_order(c.second, c.first));
  EXPECT_FALSE(list_order(c.first, c.first));
}

// The keys count in the order kind, media type, lower-cased name, exact name, and the names in the
// early rows run against the result: `z` comes before `a` because kind or type has already
// decided. `apple` precedes `Zed` although the byte of `Z` (0x5A) is below that of `a` (0x61). The
// kelvin sign lowers to `k`, so that row compares `ka` with `kb`. `A` and `a` tie when lowered,
// and the bytes then put `A` first.
INSTANTIATE_TEST_SUITE_P(
    Table, ListOrder,
    ::testing::Values(
        ListCase{"predefined_image_before_imported_gif", ext("z", kPredefined, MediaType::Image),
                 ext("a", kImported, MediaType::Gif)},
        ListCase{"gif_before_image", ext("z", kImported, MediaType::Gif), ext("a", kImported, MediaType::Image)},
        ListCase{"image_before_pdf_before_video_by_name", ext("z", kImported, MediaType::Pdf),
                 ext("a", kImported, MediaType::Video)},
        ListCase{"lower_case_decides_before_bytes", ext("Alpha", kImported, MediaType::Gif),
                 ext("beta", kImported, MediaType::Gif)},
        ListCase{"exact_name_breaks_a_tie", ext("A", kImported, MediaType::Gif), ext("a", kImported, MediaType::Gif)},
        ListCase{"upper_case_letter_after_a_lower_one", ext("apple", kImported, MediaType::Gif),
                 ext("Zed", kImported, MediaType::Gif)},
        ListCase{"full_unicode_lowering_of_the_kelvin_sign", ext("ka", kImported, MediaType::Gif),
                 ext("\u212Ab", kImported, MediaType::Gif)},
        ListCase{"accented_capital_lowered", ext("\u00C9a", kImported, MediaType::Gif),
                 ext("\u00E9b", kImported, MediaType::Gif)}),
    test_support::CaseName());

struct VariableCase {
  const char* name;
  ExtensionVariableListItemDto first;
  ExtensionVariableListItemDto second;
};

class VariableOrder : public ::testing::TestWithParam<VariableCase> {};

// The same demands on a comparison as for the extension list: one direction holds, the reverse
// doesn't, and an item is not before itself.
TEST_P(VariableOrder, PutsTheFirstBeforeTheSecond) {
  const VariableCase& c = GetParam();
  EXPECT_TRUE(variable_order(c.first, c.second));
  EXPECT_FALSE(variable_order(c.second, c.first));
  EXPECT_FALSE(variable_order(c.first, c.first));
}

// The other two members stay empty, so a row can be decided by nothing but the two names.
ExtensionVariableListItemDto var(const std::string& extension, const std::string& variable) {
  return {extension, variable, "", {}};
}

// In the first two rows the variable names would give the opposite result, so the extension has to
// decide first: by its lowered name, and on a tie by its exact one, before the variables are
// compared. Variable names are not lowered: `B` (0x42) precedes `a` (0x61), where a lowered
// comparison would put `a` first.
INSTANTIATE_TEST_SUITE_P(
    Table, VariableOrder,
    ::testing::Values(VariableCase{"lower_cased_extension_first", var("Alpha", "z"), var("beta", "a")},
                      VariableCase{"exact_extension_breaks_a_tie", var("Alpha", "z"), var("alpha", "a")},
                      VariableCase{"variable_names_in_byte_order", var("a", "B"), var("a", "a")}),
    test_support::CaseName());

struct UrlCase {
  const char* name;
  std::string id;
  std::string url;
  // nullopt means that no address is shown, which is different from an empty string.
  std::optional<std::string> expected;
};

class PublisherUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(PublisherUrl, IsTheStoredAddressWhenThereIsOne) {
  const UrlCase& c = GetParam();
  // Name and key are fixed fillers; the rows vary the id and the url.
  EXPECT_EQ(publisher_url({c.id, "n", c.url, "k"}), c.expected);
}

// Blank text is recognised but not trimmed away: an address with spaces around it comes back as
// stored, while one made of nothing but whitespace counts as none. That includes Unicode spaces
// such as U+3000 and U+00A0. The id `local` gives no address even when one is stored.
INSTANTIATE_TEST_SUITE_P(
    Table, PublisherUrl,
    ::testing::Values(UrlCase{"stored", "acme", "https://acme.test", "https://acme.test"},
                      UrlCase{"kept_untrimmed", "acme", " https://acme.test\t", " https://acme.test\t"},
                      UrlCase{"empty", "acme", "", std::nullopt},
                      UrlCase{"blank", "acme", " \t\n", std::nullopt},
                      UrlCase{"unicode_blank", "acme", "\u3000\u00A0", std::nullopt},
                      UrlCase{"local_publisher", "local", "https://local.test", std::nullopt}),
    test_support::CaseName());

TEST(HealthcheckDirectory, NamesTheExtensionByItsHashAndFourRandomCharacters) {
  // Kept in a variable because the match results point into this string and are read after the
  // match.
  const std::string name = healthcheck::temporary_directory_name("video-optimizer");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex("healthcheck_extension_([0-9]+)_[A-Za-z0-9]{4}"))) << name;
  // The number is the hash of the name followed by one 0xFF byte. Leaving that byte out, or
  // changing the hash, gives the same extension another directory name.
  EXPECT_EQ(m[1].str(), std::to_string(utils::siphash13(0, 0, std::string("video-optimizer") + '\xff')));
  // A second call has to agree in everything up to the last four characters, the only part that
  // may vary.
  EXPECT_EQ(healthcheck::temporary_directory_name("video-optimizer").substr(0, name.size() - 4),
            name.substr(0, name.size() - 4));
}

struct FormCase {
  const char* name;
  // Holds the finished JSON text, produced while the table is built, so one plain comparison can
  // serve values of different types.
  std::string written;
  std::string expected;
};

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, KeepTheDeclaredOrderAndLeaveOutWhatIsNotSet) { EXPECT_EQ(GetParam().written, GetParam().expected); }

// Writes the fields in the order their type declares them, so the expected texts can be compared
// whole and a reordered field shows up as a failure.
template <class T>
std::string text(const T& value) {
  return codec::to_json_text(value, codec::Order::Declared);
}

using healthcheck::ExtensionExecutableHealthcheckResultDto;
namespace result = healthcheck::result;

// Two ways of writing an unset value are fixed here. An absent exit code, error or publisher url
// drops out with its key, whereas a variable's `value` and `default_value` stay and are written as
// null. Empty text and empty lists are values and are written, as `output` and `items` show. The
// exit code -1 is written like any other number, so it does not stand for absence.
INSTANTIATE_TEST_SUITE_P(
    Table, Forms,
    ::testing::Values(
        FormCase{"error_without_exit_code",
                 text(ExtensionExecutableHealthcheckResultDto(result::Failed{std::nullopt, "", "Execution failed: x"})),
                 R"({"type":"error","output":"","details":"Execution failed: x"})"},
        FormCase{"error_with_exit_code",
                 text(ExtensionExecutableHealthcheckResultDto(result::Failed{-1, "o", "d"})),
                 R"({"type":"error","exit_code":-1,"output":"o","details":"d"})"},
        FormCase{"unresolved_variable",
                 text(ExtensionExecutableHealthcheckResultDto(result::UnresolvedVariable{"$variable:unresolved:e:v"})),
                 R"({"type":"unresolved_variable","reference":"$variable:unresolved:e:v"})"},
        FormCase{"check_without_error", text(healthcheck::ExtensionExecutablesHealthcheckDto{"e", {}, std::nullopt}),
                 R"({"extension_name":"e","items":[]})"},
        FormCase{"variable_value_nulls", text(ExtensionVariableValueDto{}),
                 R"({"type":"string","value":null,"default_value":null})"},
        FormCase{"publisher_without_url",
                 text(ExtensionPublisherDto{"local", "Local file", std::nullopt,
                                            ExtensionPublisherVerificationStatus::Unknown}),
                 R"({"id":"local","name":"Local file","verification_status":"unknown"})"}),
    test_support::CaseName());

// ---------------------------------------------------------------- checks of a map

jsbridge::models::ExecutableSpec spec(const std::string& path, std::vector<std::string> args = {}) {
  // Path and arguments are what the specs here differ in; the remaining settings are the same for
  // all of them.
  return {path, {0, std::move(args), std::nullopt}};
}

TEST(CheckExecutable, ReportsWhatCouldNotRunAndFiltersById) {
  sql_test::TestRuntime rt;
  test_support::TempDir tmp;
  // Executable by its mode, but not a program the system can start.
  const std::filesystem::path bogus = tmp.path() / "bogus";
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing, which would be a different failure
  // from the one meant here.
  std::ofstream(bogus) << "\x01\x02 not a program";
  ::chmod(bogus.c_str(), 0755);
  // One entry for each outcome: a file that may be executed but can't be started, a path with no
  // file, and a command that succeeds. The checks below find them by position, so an entry added
  // here must keep the order.
  const jsbridge::models::Executables map{{"bogus", spec(bogus.string())},
                                          {"missing", spec((tmp.path() / "nothing").string())},
                                          {"true", spec("/bin/sh", {"-c", "exit 0"})}};
  const auto options = healthcheck::run_options();

  // Without an id every entry is checked. Entries that cannot run do not fail the call; each gets
  // its own item in the result.
  auto all = rt.run(healthcheck::check_executable(map, std::nullopt, options));
  ASSERT_TRUE(all) << all.error().render();
  ASSERT_EQ(all->size(), 3u);
  // The program never started, so there is neither an exit code nor output, just the reason in
  // `details`. The prefix alone is compared, because the rest depends on the system's message.
  const auto* failed = std::get_if<result::Failed>(&(*all)[0].result);
  ASSERT_NE(failed, nullptr) << text((*all)[0]);
  EXPECT_EQ(failed->exit_code, std::nullopt);
  EXPECT_EQ(failed->output, "");
  EXPECT_TRUE(failed->details.starts_with("Execution failed: ")) << failed->details;
  // A path with no file is reported as not executable, apart from the start failure above.
  EXPECT_EQ((*all)[1].result, ExtensionExecutableHealthcheckResultDto(result::NonExecutable{"Not executable"}));
  // The command prints nothing, yet the reported output is a single newline.
  EXPECT_EQ((*all)[2].result, ExtensionExecutableHealthcheckResultDto(result::Success{0, "\n"}));

  struct Filter {
    jsbridge::models::Executables map;
    std::optional<std::string> id;
    std::size_t items;  // when it succeeds
    std::string error;  // empty: succeeds
  };
  // An id picks one entry and has to match exactly, so `TRUE` does not find `true`. An empty map
  // is fine as long as nothing is asked for by id: it gives zero items, while the same map with
  // the id `a` gives the not-found error.
  for (const Filter& f : {Filter{map, "true", 1, ""}, Filter{map, "TRUE", 0, "healthcheck-executable-not-found TRUE"},
                          Filter{{}, std::nullopt, 0, ""}, Filter{{}, "a", 0, "healthcheck-executable-not-found a"}}) {
    auto r = rt.run(healthcheck::check_executable(f.map, f.id, options));
    if (f.error.empty()) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(r->size(), f.items) << f.id.value_or("(none)");
    } else {
      ASSERT_FALSE(r) << f.id.value_or("(none)");
      // The whole text is compared, so the id the caller asked for has to follow the error's name
      // unchanged.
      EXPECT_EQ(r.error().render(), f.error);
    }
  }
}

TEST(VariableValueInput, TakesOnlyTheStringKind) {
  // An empty string is a valid value; it isn't taken for a missing one.
  EXPECT_TRUE(codec::read_json<ExtensionVariableValueInputDto>(R"({"type":"string","value":""})"));
  // The kind is matched by case. Column 16 is the closing quote of `"String"`, which starts at
  // column 9, so the position points at the end of the refused text.
  EXPECT_EQ(test_support::failure_message(codec::read_json<ExtensionVariableValueInputDto>(R"({"type":"String","value":"x"})")),
            "unknown variant `String`, expected `string` at line 1 column 16");
  // A number isn't turned into text. It stands at column 26, right after the colon that follows
  // `"value"`.
  EXPECT_EQ(test_support::failure_message(codec::read_json<ExtensionVariableValueInputDto>(R"({"type":"string","value":1})")),
            "invalid type: integer `1`, expected a string at line 1 column 26");
}

}  // namespace
}  // namespace quenlo::features::ext::management
