// The description forms that replace hand-written readers and writers: the
// transparent wrapper, enumerations without the index, untagged unions,
// variants tagged by their record's name, and tag_of.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "codec/text.hpp"

namespace quenlo::codec::test {
namespace {

// The defaulted equality lets tests compare whole values read back. An empty radius is written as
// null, not left out of the object.
struct Default {
  std::string label;
  std::optional<double> radius;
  bool operator==(const Default&) const = default;
};
// The record's name differs from the struct's. A tagged union that gives no tag for a record would
// use this name as its tag, so it can become part of the format.
inline auto describe(of<Default>) {
  return record("DefaultWindowConfig", field("label", &Default::label), field("radius", &Default::radius));
}
struct Popover {
  std::string label;
  bool operator==(const Popover&) const = default;
};
inline auto describe(of<Popover>) { return record("PopoverWindowConfig", field("label", &Popover::label)); }
using WindowVariant = std::variant<Default, Popover>;
// Both tags are spelled out, because the records' own names, such as PopoverWindowConfig, would
// otherwise serve as tags. The tag is written first under the key "variant", but may stand
// anywhere in an object that is read.
inline auto describe(of<WindowVariant>) {
  return tagged("variant", "WindowConfig", variant<Default>("default", "Default"),
                variant<Popover>("popover", "Popover"));
}
// A record that only wraps the union.
struct Window {
  WindowVariant value;
  bool operator==(const Window&) const = default;
};
// Window adds no level of its own: Window{Popover{"p"}} is written as
// {"variant":"popover","label":"p"}, with no trace of the member name `value`.
inline auto describe(of<Window>) { return transparent(&Window::value); }
// There is no equality here, so the tests compare `main` and the elements of `more` separately.
struct Windows {
  Window main;
  std::vector<Window> more;
};
inline auto describe(of<Windows>) {
  return record("AppWindowsConfig", field("main", &Windows::main), field("more", &Windows::more));
}

enum class Shade { Light, Dark };
// Names go by position, in the order of the enumerators: "dark" is the second name, so it stands
// for Shade::Dark and has index 1. Reordering either list alone would change what texts mean.
inline auto describe(of<Shade>) { return enumeration<Shade>("light", "dark"); }
enum class Focus { Destroyed, FocusGained, FocusLost };
// Names and the {"name":null} map are still read, while a bare integer is refused with "expected
// string or map".
inline auto describe(of<Focus>) {
  return enumeration<Focus>("destroyed", "focus_gained", "focus_lost").without_index();
}
enum class Media { Video, Image };
// Here the map form is refused as well as the index. The text passed in becomes the "expected"
// part of the type error, so it must read well after that word.
inline auto describe(of<Media>) { return enumeration<Media>("video", "image").names_only("a media type name"); }

// Alternatives tagged with their records' names.
struct JobEnqueued {};
struct JobError {
  std::string error_message;
};
inline auto describe(of<JobError>) { return record("JobError", field("error_message", &JobError::error_message)); }
struct JobFinished {
  bool is_success = false;
};
inline auto describe(of<JobFinished>) { return record("JobFinished", field("is_success", &JobFinished::is_success)); }
using Event = std::variant<JobEnqueued, JobError, JobFinished>;
// JobEnqueued has no description and so no record name to borrow, which is why its tag is given.
// The two others take theirs from their records, so renaming a record there changes the tag in the
// data.
inline auto describe(of<Event>) {
  return tagged("type", "InnerEvent", variant<JobEnqueued>("JobEnqueued"), variant<JobError>(), variant<JobFinished>());
}
struct Indeterminate {};
using Progress = std::variant<Indeterminate, float>;
// A float has no record name, so its tag has to be stated. tag_of relies on it to answer
// "determinate" for a Progress holding 2.5f.
inline auto describe(of<Progress>) {
  return external("JobProgress", variant<Indeterminate>("indeterminate"), variant<float>("determinate"));
}

// Two tagged unions with disjoint tags, read as whichever fits.
struct Line {
  std::string line;
};
inline auto describe(of<Line>) { return record("Stdout", field("line", &Line::line)); }
using LineOutput = std::variant<Line>;
// The explicit tag "stdout" wins over the record's name "Stdout". A variant with a single
// alternative still carries its tag.
inline auto describe(of<LineOutput>) { return tagged("type", "ProcessOutput", variant<Line>("stdout")); }
struct Code {
  std::int32_t code = 0;
};
inline auto describe(of<Code>) { return record("Code", field("code", &Code::code)); }
using ExitOutput = std::variant<Code>;
inline auto describe(of<ExitOutput>) { return tagged("type", "ExitOutput", variant<Code>("code")); }
using Output = std::variant<LineOutput, ExitOutput>;
// Alternatives are tried in the order listed and the first that reads is kept. As "stdout" and
// "code" are different tags under the same key, no input fits both, and the order does not affect
// the result here. Overlapping tags would make it matter.
inline auto describe(of<Output>) { return untagged<LineOutput, ExitOutput>("ContextOutput"); }
struct Context {
  std::optional<Output> output;
};
inline auto describe(of<Context>) { return record("ExecutionContext", field("output", &Context::output)); }

// Gives one string for both outcomes, so a table can hold "<ok>" or the exact message in the same
// column. As a template, each instance also has the plain function type that the enumeration table
// stores.
template <class T>
std::string json_result(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? "<ok>" : r.error().message();
}
template <class T>
std::string toml_result(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? "<ok>" : r.error().message();
}

// ---------------------------------------------------------------- transparent

TEST(Transparent, ReadsAndWritesExactlyAsItsMember) {
  // The first three texts are valid: tag first, tag last, and the array form with the tag followed
  // by the fields. The rest fail in different ways: unknown tag, no tag, missing label, label of
  // the wrong type, and a bare string.
  const char* texts[] = {
      R"({"variant":"default","label":"main","radius":2.5})",
      R"({"label":"p","variant":"popover"})",
      R"(["popover","p"])",
      R"({"variant":"side","label":"x"})",
      R"({"label":"x"})",
      R"({"variant":"default"})",
      R"({"variant":"default","label":1})",
      R"("default")",
  };
  for (const char* text : texts) {
    // Comparing messages includes their positions, so a wrapper that shifted a line or column
    // would fail here too.
    EXPECT_EQ(json_result<Window>(text), json_result<WindowVariant>(text)) << text;
    auto wrapped = read_json<Window>(text);
    ignore_error(wrapped, "its failure is compared above");
    if (wrapped) {
      EXPECT_EQ(to_json_text(*wrapped), to_json_text(*read_json<WindowVariant>(text))) << text;
    }
  }
  EXPECT_EQ(to_json_text(Window{Popover{"p"}}), R"({"variant":"popover","label":"p"})");
  // Sorted order treats the tag like the other keys, so "variant" ends up last, after "label" and
  // "radius".
  EXPECT_EQ(to_json_text(Window{Default{"m", std::nullopt}}, Order::Sorted),
            R"({"label":"m","radius":null,"variant":"default"})");
}

TEST(Transparent, KeepsPositionsAsAFieldOfARecord) {
  // `variant = ` takes ten characters, so column 11 is the opening quote of 'side'. The position
  // is that of the bad value, not of the table around it.
  EXPECT_EQ(toml_result<Windows>("more = []\n[main]\nvariant = 'side'\n"),
            "unknown variant `side`, expected `default` or `popover` at line 3 column 11");
  EXPECT_EQ(toml_result<Windows>("more = []\n[main]\nvariant = 'default'\n"),
            "missing field `label` at line 2 column 1");
  // Column 62 is the digit 1 itself, deep inside the second field, which shows that the offset
  // survives both the vector and the wrapper.
  EXPECT_EQ(json_result<Windows>(R"({"main":{"variant":"popover","label":"p"},"more":[{"variant":1}]})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 62");
  // The fields come in reverse order, and `main` uses the array form: tag, label, then null for
  // the empty radius.
  auto ok = read_json<Windows>(R"({"more":[{"variant":"popover","label":"q"}],"main":["default","m",null]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->more.at(0), (Window{Popover{"q"}}));
  EXPECT_EQ(ok->main, (Window{Default{"m", std::nullopt}}));
}

// ---------------------------------------------------------------- enumerations

TEST(Enumerations, TheThreeFormsFromJsonText) {
  // The enum type differs from row to row, so each row carries its reader as a function pointer.
  // For a wrong name the column is that of the closing quote: "focusLost" with its quotes is 11
  // characters long.
  const struct {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* result;
  } cases[] = {
      {"default_name", json_result<Shade>, R"("dark")", "<ok>"},
      {"default_map", json_result<Shade>, R"({"dark":null})", "<ok>"},
      {"default_index", json_result<Shade>, "1", "<ok>"},
      {"default_index_out_of_range", json_result<Shade>, "2",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 1"},
      {"no_index_name", json_result<Focus>, R"("focus_lost")", "<ok>"},
      {"no_index_map", json_result<Focus>, R"({"focus_gained":null})", "<ok>"},
      {"no_index_unknown", json_result<Focus>, R"("focusLost")",
       "unknown variant `focusLost`, expected one of `destroyed`, `focus_gained`, `focus_lost` at line 1 column 11"},
      {"names_only_name", json_result<Media>, R"("image")", "<ok>"},
      {"names_only_unknown", json_result<Media>, R"("Image")",
       "unknown variant `Image`, expected `video` or `image` at line 1 column 7"},
      {"names_only_index", json_result<Media>, "1",
       "invalid type: integer `1`, expected a media type name at line 1 column 1"},
      {"names_only_map", json_result<Media>, R"({"image":null})",
       "invalid type: map, expected a media type name at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.result) << c.name;
}

TEST(Enumerations, WithoutIndexRefusesIntegersWhereThePlainFormTakesAnIndex) {
  // JSON values and the collected members of a tagged union take a bare
  // integer as an index; the two other forms do not.
  const nlohmann::json one = 1;
  // Index 1 picks the second name. read_value works on a value already parsed, so the messages
  // below carry no line and column.
  EXPECT_EQ(*read_value<Shade>(one), Shade::Dark);
  EXPECT_EQ(read_value<Focus>(one).error().message(), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_value<Media>(one).error().message(), "invalid type: integer `1`, expected a media type name");
  EXPECT_EQ(to_json_text(Focus::FocusGained), R"("focus_gained")");
  EXPECT_EQ(to_json_text(Media::Image), R"("image")");
}

// ---------------------------------------------------------------- tags

TEST(Tags, AVariantWithoutATagTakesItsRecordsName) {
  EXPECT_EQ(to_json_text(Event{JobError{"e"}}), R"({"type":"JobError","error_message":"e"})");
  EXPECT_EQ(json_result<Event>(R"({"type":"JobFinished","is_success":true})"), "<ok>");
  // Column 13 is the closing quote of "Job". The tag must match in full: being the start of two
  // known tags is not enough.
  EXPECT_EQ(json_result<Event>(R"({"type":"Job"})"),
            "unknown variant `Job`, expected one of `JobEnqueued`, `JobError`, `JobFinished` at line 1 column 13");
  // In the array form the tag is taken off before the fields are counted. ["JobError"] therefore
  // leaves 0 elements where the record needs 1.
  EXPECT_EQ(json_result<Event>(R"(["JobError"])"),
            "invalid length 0, expected struct variant InnerEvent::JobError with 1 element");
}

TEST(Tags, TagOfNamesTheHeldAlternativeOrTheEnumerator) {
  EXPECT_EQ(tag_of(Event{JobEnqueued{}}), "JobEnqueued");
  EXPECT_EQ(tag_of(Event{JobFinished{}}), "JobFinished");
  // The result is the tag used in the data, not the record's name PopoverWindowConfig.
  EXPECT_EQ(tag_of(WindowVariant{Popover{}}), "popover");
  EXPECT_EQ(tag_of(Progress{2.5f}), "determinate");
  EXPECT_EQ(tag_of(Focus::FocusLost), "focus_lost");
  EXPECT_EQ(tag_of(Media::Video), "video");
}

// ---------------------------------------------------------------- untagged

TEST(Untagged, FirstAlternativeThatReadsElseOneMessage) {
  // The failing rows have different causes (an unknown tag, a missing `line`, a bare string) yet
  // share one message, because the reasons of the single alternatives are not reported. Null is
  // taken by the optional and gives an empty output.
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"output":{"type":"stdout","line":"l"}})", "<ok>"},
      {R"({"output":{"code":3,"type":"code"}})", "<ok>"},
      {R"({"output":null})", "<ok>"},
      {R"({"output":{"type":"signal","signal":9}})", "data did not match any variant of untagged enum ContextOutput"},
      {R"({"output":{"type":"stdout"}})", "data did not match any variant of untagged enum ContextOutput"},
      {R"({"output":"code"})", "data did not match any variant of untagged enum ContextOutput"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_result<Context>(c.text), c.result) << c.text;
  auto exit = read_json<Context>(R"({"output":{"code":3,"type":"code"}})");
  ASSERT_TRUE(exit);
  // std::get throws if another alternative is held, so this also checks that the ExitOutput branch
  // was chosen, even with the tag after the field.
  EXPECT_EQ(std::get<Code>(std::get<ExitOutput>(*exit->output)).code, 3);
  // From TOML the same message does carry a position: `output = ` is nine characters, so column 10
  // is the opening brace.
  EXPECT_EQ(toml_result<Context>("output = { type = 'exit' }\n"),
            "data did not match any variant of untagged enum ContextOutput at line 1 column 10");
  // Writing needs no trial: the held alternative writes its own tag, and neither the outer variant
  // nor its name shows in the text.
  EXPECT_EQ(to_json_text(Context{Output{LineOutput{Line{"x"}}}}), R"({"output":{"type":"stdout","line":"x"}})");
  EXPECT_EQ(to_json_text(Context{Output{ExitOutput{Code{-1}}}}), R"({"output":{"type":"code","code":-1}})");
}

// ---------------------------------------------------------------- writer and numbers

TEST(Writer, TakingTheOtherBackendsResultIsAnError) {
  // Asking for the wrong kind of result must not consume what was written: after the refused
  // take_value, take_text still returns the string. The tree writer is held to the same rule the
  // other way round.
  Writer text = Writer::text(Order::Declared);
  text.string("x");
  auto no_value = text.take_value();
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error().message(), "codec-writer-not-a-value-writer");
  EXPECT_EQ(*text.take_text(), R"("x")");

  Writer tree = Writer::tree();
  tree.string("x");
  auto no_text = tree.take_text();
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().message(), "codec-writer-not-a-text-writer");
  EXPECT_EQ(*tree.take_value(), nlohmann::json("x"));
}

// No value means too large for a double, while too small gives a zero with its sign kept.
// -17976931348623159e292 is about -1.7976931348623159e308, just past the largest finite double,
// 1.7976931348623157e308. The twenty-digit exponents do not fit in 64 bits, and must still give
// the right result rather than wrap around.
TEST(Numbers, DecimalTextToDoubleAtTheRangesEnds) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},
      {"-0.0", -0.0},
      {"2.5e-1", 0.25},
      {"1E5", 1e5},
      {"1e+5", 1e5},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-310", 1e-310},  // subnormal, kept
      {"1e-400", 0.0},     // below the smallest subnormal: zero
      {"-0.00001e-400", -0.0},
      {"1e400", std::nullopt},
      {"-17976931348623159e292", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"0.0000000000000001e-99999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    const auto v = parse_f64(c.text);
    // This has to be an ASSERT: the lines below dereference both optionals once `v` is known to
    // hold a value.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(*v, *c.value) << c.text;
    // -0.0 == 0.0 is true, so the comparison above cannot tell the two zeros apart.
    EXPECT_EQ(std::signbit(*v), std::signbit(*c.value)) << c.text;
  }
  EXPECT_EQ(json_result<double>("-1e400"), "number out of range at line 1 column 6");
}

// A numeric locale whose decimal separator is a comma, built with localedef
// from a tiny definition so that no installed locale is needed.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("quenlo-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before localedef reads it.
    std::ofstream(dir_ / "comma.def") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                                         "END LC_NUMERIC\n";
    std::ofstream charmap(dir_ / "ascii.cm");
    charmap << "<code_set_name> QUENLO-ASCII\n<mb_cur_min> 1\n<mb_cur_max> 1\nCHARMAP\n";
    // One line per ASCII character: i = 65 gives `<U0041> /x41`.
    for (int i = 0; i < 128; ++i) charmap << fmt::format("<U{:04X}> /x{:02x}\n", i, i);
    charmap << "END CHARMAP\n";
    // Unlike the temporary above, this stream lives until the end of SetUp. Without the close,
    // localedef could find a charmap still partly in the buffer.
    charmap.close();
    // localedef warns about the categories left out and says so in its status.
    const std::string command =
        fmt::format("localedef -c -i '{0}/comma.def' -f '{0}/ascii.cm' '{0}/comma' >/dev/null 2>&1", dir_.string());
    static_cast<void>(std::system(command.c_str()));
    ::setenv("LOCPATH", dir_.c_str(), 1);
    // Since the status of localedef is ignored, this is the real check that the locale was built.
    // LOCPATH must be set before it, as that is where setlocale looks for "comma".
    ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr) << "localedef made no locale in " << dir_;
  }
  // The locale and the environment belong to the whole process, so later tests would inherit the
  // comma if they were not reset. GoogleTest calls this even when the assertion in SetUp fails.
  void TearDown() override {
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(CommaLocale, NumbersReadTheSameUnderAnyLocale) {
  // Under a comma locale strtod stops at the point and returns 1.0. If it returned 1.5, the checks
  // below would pass without proving anything.
  ASSERT_EQ(std::strtod("1.5", nullptr), 1.0) << "the locale does not use a comma";
  EXPECT_EQ(*read_json<double>("1.5"), 1.5);
  EXPECT_EQ(*read_json<std::vector<double>>("[2.25e1, -0.125]"), (std::vector<double>{22.5, -0.125}));
  EXPECT_EQ(*parse_f64("3.75"), 3.75);
  EXPECT_EQ(to_json_text(std::vector<double>{1.5, 1e-7}), "[1.5,1e-7]");
}

}  // namespace
}  // namespace quenlo::codec::test
