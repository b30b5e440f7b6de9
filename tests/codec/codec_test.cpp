#include "codec/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/text.hpp"

namespace quenlo::codec::test {
namespace {

// ---- fixtures: a few records shaped like the program's own

struct MenuItem {
  std::string id;
  std::optional<std::string> keyboard;
  bool operator==(const MenuItem&) const = default;
};
inline auto describe(of<MenuItem>) {
  return record("MenuItemConfig", field("id", &MenuItem::id), optional("keyboard", &MenuItem::keyboard));
}

struct Limits {
  std::uint64_t memory_limit = 0, max_stack_size = 0, gc_threshold = 0;
};
inline auto describe(of<Limits>) {
  return record("RuntimeConfig", field("memory_limit", &Limits::memory_limit).named("usize"),
                field("max_stack_size", &Limits::max_stack_size).named("usize"),
                field("gc_threshold", &Limits::gc_threshold).named("usize"));
}

struct Registry {
  std::vector<std::string> trustedPublishers, trustedExtensions;
};
inline auto describe(of<Registry>) {
  return record("PublishingRegistry", field("trustedPublishers", &Registry::trustedPublishers),
                field("trustedExtensions", &Registry::trustedExtensions))
      .without_array_form();
}

enum class MediaType { Video, Image, Gif, Pdf };
inline auto describe(of<MediaType>) { return enumeration<MediaType>("video", "image", "gif", "pdf"); }
enum class JobStatus { Queued, Pending, Running, Completed, Error };
inline auto describe(of<JobStatus>) {
  return enumeration<JobStatus>("Queued", "Pending", "Running", "Completed", "Error");
}

struct Success {
  nlohmann::json return_value;
};
inline auto describe(of<Success>) { return record("Success", field("return_value", &Success::return_value)); }
struct Failed {
  std::string error_message;
};
inline auto describe(of<Failed>) { return record("Error", field("error_message", &Failed::error_message)); }
using Invocation = std::variant<Success, Failed>;
inline auto describe(of<Invocation>) {
  return tagged("type", "JsInvocationResult", variant<Success>("success"), variant<Failed>("error"));
}

struct JobEnqueued {};
struct JobFinished {
  bool is_success = false;
  std::optional<std::string> error_message;
};
inline auto describe(of<JobFinished>) {
  return record("JobFinished", field("is_success", &JobFinished::is_success),
                field("error_message", &JobFinished::error_message));
}
struct JobError {
  std::string error_message;
};
inline auto describe(of<JobError>) { return record("JobError", field("error_message", &JobError::error_message)); }
struct Measured {
  std::uint64_t size = 0;
  Invocation result;
  std::optional<MediaType> media;
};
inline auto describe(of<Measured>) {
  return record("Measured", field("size", &Measured::size), field("result", &Measured::result),
                field("media", &Measured::media));
}
using Event = std::variant<JobEnqueued, JobFinished, JobError, Measured>;
inline auto describe(of<Event>) {
  return tagged("type", "InnerEvent", variant<JobEnqueued>("JobEnqueued"), variant<JobFinished>("JobFinished"),
                variant<JobError>("JobError"), variant<Measured>("Measured"));
}

struct Indeterminate {};
using Progress = std::variant<Indeterminate, float>;
inline auto describe(of<Progress>) {
  return external("JobProgress", variant<Indeterminate>("indeterminate"), variant<float>("determinate"));
}

struct Window {
  std::string label;
  std::optional<double> radius;
  std::pair<double, double> size;
};
inline auto describe(of<Window>) {
  return record("Default", field("label", &Window::label), field("radius", &Window::radius),
                field("size", &Window::size));
}
struct Popover {
  std::string label;
  std::pair<double, double> size_empty;
};
inline auto describe(of<Popover>) {
  return record("Popover", field("label", &Popover::label), field("size_empty", &Popover::size_empty));
}
using WindowConfig = std::variant<Window, Popover>;
inline auto describe(of<WindowConfig>) {
  return tagged("variant", "WindowConfig", variant<Window>("default"), variant<Popover>("popover"));
}
struct Windows {
  WindowConfig main, popover;
};
inline auto describe(of<Windows>) {
  return record("AppWindowsConfig", field("main", &Windows::main), field("popover", &Windows::popover));
}
struct Manifest {
  std::string url;
  std::uint64_t fetch_attempts = 0;
  double offset = 0;
};
inline auto describe(of<Manifest>) {
  return record("RemoteConfigManifestConfig", field("url", &Manifest::url),
                field("fetch_attempts", &Manifest::fetch_attempts).named("usize"), field("offset", &Manifest::offset));
}

struct Checkpoints {
  std::map<std::string, i128> checkpoints;
};
inline auto describe(of<Checkpoints>) {
  return record("StartupCheckpoints", field("checkpoints", &Checkpoints::checkpoints));
}
struct Launch {};
using Analytics = std::variant<Launch, Checkpoints>;
inline auto describe(of<Analytics>) {
  return tagged("_type", "Event", variant<Launch>("AppLaunch"), variant<Checkpoints>("StartupCheckpoints"));
}

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
Result<Rgba> read_rgba(const Input& in) {
  if (in.kind() != Kind::String) return in.invalid_type("a colour");
  const std::string s = TRY(in.as<std::string>());
  if (s.size() != 9 || s[0] != '#') return fail("Invalid hex color length, must be either 3, 6 or 8");
  auto byte = [&](int i) { return static_cast<std::uint8_t>(std::stoi(s.substr(1 + 2 * i, 2), nullptr, 16)); };
  return Rgba{byte(0), byte(1), byte(2), byte(3)};
}
void write_rgba(Writer& w, const Rgba& c) { w.string(fmt::format("#{:02X}{:02X}{:02X}{:02X}", c.r, c.g, c.b, c.a)); }
struct Themed {
  Rgba color;
  std::uint32_t count = 7;
  std::vector<float> values;
};
inline auto describe(of<Themed>) {
  return record("Themed", field("color", &Themed::color).with(read_rgba, write_rgba),
                defaulted("count", &Themed::count, std::uint32_t{7}), field("values", &Themed::values));
}

struct Free {
  std::map<std::string, std::uint32_t> counts;
  OrderedMap<std::string> files;
  nlohmann::json payload;
};
inline auto describe(of<Free>) {
  return record("Free", field("counts", &Free::counts), field("files", &Free::files), field("payload", &Free::payload));
}

// An empty list is left out when written and reads back as empty when absent.
struct Attempts {
  std::vector<std::uint32_t> tries;
  bool done = false;
};
inline auto describe(of<Attempts>) {
  return record("Attempts", defaulted("tries", &Attempts::tries).omitted_when_empty(), field("done", &Attempts::done));
}

template <class T>
std::string json_error(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}
template <class T>
std::string toml_error(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}
template <class T>
std::string value_error(const nlohmann::json& v) {
  auto r = read_value<T>(v);
  return r ? std::string("<ok>") : r.error().message();
}

struct Case {
  std::string input, message;
};

// ---------------------------------------------------------------- syntax

TEST(JsonSyntax, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<nlohmann::json>(c.input), c.message) << c.input;
}

TEST(JsonSyntax, RecursionLimitIs127OpenContainers) {
  EXPECT_TRUE(read_json<nlohmann::json>(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(json_error<nlohmann::json>(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}

// ---------------------------------------------------------------- depth

// `depth` containers one inside another around a 0: arrays, or objects {"a":…}.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += '0';
  text.append(depth, objects ? '}' : ']');
  return text;
}

// Every way a value comes in takes exactly what the text reader takes.
TEST(Depth, ReadersAndValuesAgreeOnTheLimit) {
  struct DepthCase {
    std::size_t depth;
    bool objects;
    bool taken;
  };
  const DepthCase cases[] = {{127, false, true},  {128, false, false}, {129, false, false},
                             {100000, false, false}, {127, true, true}, {128, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("depth {} of {}", c.depth, c.objects ? "objects" : "arrays"));
    const std::string text = nested(c.depth, c.objects);
    const auto from_text = read_json<nlohmann::json>(text);
    const auto from_json5 = parse_json5(text);
    // nlohmann's own reader has no limit (and neither recursion).
    const auto from_value = read_value<nlohmann::json>(nlohmann::json::parse(text));
    ASSERT_EQ(bool(from_text), c.taken);
    ASSERT_EQ(bool(from_json5), c.taken);
    ASSERT_EQ(bool(from_value), c.taken);
    if (c.taken) {
      EXPECT_EQ(dump(*from_value), text);
      EXPECT_EQ(dump(*from_text), text);
    } else {
      EXPECT_TRUE(from_text.error().message().starts_with("recursion limit exceeded at line 1 column "))
          << from_text.error().message();
      EXPECT_TRUE(from_json5.error().message().starts_with("recursion limit exceeded at line 1 column "));
      EXPECT_EQ(from_value.error().message(), "recursion limit exceeded");
      EXPECT_FALSE(from_value.error().find<ReadError>()->position);
    }
  }
  // The limit comes before the type: below it, the type decides.
  EXPECT_EQ(value_error<std::string>(nlohmann::json::parse(nested(127, false))),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(value_error<std::string>(nlohmann::json::parse(nested(128, false))), "recursion limit exceeded");
  // A record's own object counts, as in its text.
  const std::string record = R"({"type":"success","return_value":)" + nested(127, false) + "}";
  EXPECT_TRUE(json_error<Invocation>(record).starts_with("recursion limit exceeded at line 1 column "));
  EXPECT_EQ(value_error<Invocation>(nlohmann::json::parse(record)), "recursion limit exceeded");
}

// Whatever depth a value has once it is in memory, writing and converting it
// does not recurse.
TEST(Depth, WritingAndConvertingAnyDepth) {
  constexpr std::size_t deep = 100000;
  // Objects written with sorted keys copy each one's text into its parent:
  // fewer of them.
  const std::string text = "[" + nested(deep, false) + "," + nested(1000, true) + "]";
  const auto value = nlohmann::json::parse(text);
  EXPECT_EQ(dump(value), text);

  Writer tree = Writer::tree();
  tree.json(value);
  auto copied = tree.take_value();
  ASSERT_TRUE(copied);
  EXPECT_EQ(dump(*copied), dump(value));

  // A tree built by hand, with a later duplicate key at the bottom.
  Document doc(Source::JsonValue);
  Value* top = &doc.add(Kind::Array);
  doc.set_root(top);
  for (std::size_t i = 1; i < deep; ++i) {
    Value& inner = doc.add(Kind::Array);
    top->items.push_back(&inner);
    top = &inner;
  }
  Value& object = doc.add(Kind::Object);
  Value& first = doc.add(Kind::UInt);
  first.u = 1;
  Value& second = doc.add(Kind::String);
  second.text = "b";
  for (const Value* v : {&first, &second}) {
    Member m;
    m.key = "k";
    m.value = v;
    object.members.push_back(std::move(m));
  }
  top->items.push_back(&object);
  EXPECT_EQ(dump(to_json(doc.root())), std::string(deep, '[') + R"({"k":"b"})" + std::string(deep, ']'));
}

TEST(JsonSyntax, NumbersKeepIntegersApartFromFloats) {
  auto doc = parse_json("[1, -1, 1.0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808]");
  ASSERT_TRUE(doc);
  const auto& items = doc->root().items;
  EXPECT_EQ(items[0]->kind, Kind::UInt);
  EXPECT_EQ(items[1]->kind, Kind::Int);
  EXPECT_EQ(items[2]->kind, Kind::Float);
  EXPECT_EQ(items[3]->kind, Kind::Float);
  EXPECT_TRUE(std::signbit(items[3]->f));
  EXPECT_EQ(items[4]->u, UINT64_MAX);
  EXPECT_EQ(items[5]->kind, Kind::Float);
  EXPECT_EQ(items[6]->i, INT64_MIN);
  EXPECT_EQ(json_error<std::uint64_t>("1.0"), "invalid type: floating point `1.0`, expected u64 at line 1 column 3");
}

TEST(JsonSyntax, StringEscapesAndSurrogatePairs) {
  auto s = read_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// ---------------------------------------------------------------- scalars

TEST(Scalars, TypeAndValueMessagesFromJsonText) {
  const Case u64_cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"2.0", "invalid type: floating point `2.0`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"\"x\"", "invalid type: string \"x\", expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", "invalid type: map, expected u64 at line 1 column 0"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(json_error<std::uint64_t>(c.input), c.message) << c.input;
  EXPECT_EQ(json_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(json_error<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(json_error<bool>("\"x\""), "invalid type: string \"x\", expected a boolean at line 1 column 3");
  EXPECT_EQ(json_error<std::string>("1"), "invalid type: integer `1`, expected a string at line 1 column 1");
  EXPECT_EQ(json_error<std::string>("\"a\"\n1"), "trailing characters at line 2 column 1");
  EXPECT_EQ(*read_json<double>("2"), 2.0);
  EXPECT_EQ(*read_json<std::int8_t>("-128"), -128);
}

TEST(Scalars, FloatsInMessagesAndOutput) {
  struct F {
    double v;
    std::string json;
  };
  const F f64s[] = {{2.0, "2.0"}, {1.5, "1.5"}, {1e30, "1e30"}, {1.5e-7, "1.5e-7"},
                    {0.001234, "0.001234"}, {1e16, "1e16"}, {123456789012345680.0, "1.2345678901234568e17"},
                    {-0.0, "-0.0"}, {0.1, "0.1"}};
  for (const auto& c : f64s) EXPECT_EQ(format_f64(c.v), c.json) << c.v;
  EXPECT_EQ(format_f32(33.333332f), "33.333332");
  EXPECT_EQ(format_f32(1.0f / 3.0f * 100.0f), "33.333336");
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(display_f64(1e20), "100000000000000000000.0");
  EXPECT_EQ(display_f64(1e-7), "0.0000001");
}

TEST(Scalars, Float32ReadAndWrittenBackExactly) {
  const float third = 100.0f / 3.0f;
  ASSERT_EQ(format_f32(third), "33.333332");
  const std::vector<float> values{third};
  const std::string text = to_json_text(values);
  EXPECT_EQ(text, "[33.333332]");
  auto back = read_json<std::vector<float>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], third);
  // A generic JSON value holds the widened double.
  EXPECT_EQ(dump(*to_json_value(values)), "[33.33333206176758]");
  EXPECT_EQ(to_json_text(std::vector<float>{std::numeric_limits<float>::infinity()}), "[null]");
}

// ---------------------------------------------------------------- records

TEST(Records, ObjectRules) {
  const Case cases[] = {
      {R"({"id":"quit","keyboard":"CmdOrCtrl+Q"})", "<ok>"},
      {R"({"keyboard":"x","extra":[1,{"deep":true}],"id":"quit"})", "<ok>"},
      {R"({"keyboard":"x"})", "missing field `id` at line 1 column 16"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"("quit")", "invalid type: string \"quit\", expected struct MenuItemConfig at line 1 column 6"},
      {R"(["quit","Q"])", "<ok>"},
      {R"(["quit"])", "invalid length 1, expected struct MenuItemConfig with 2 elements at line 1 column 8"},
      {R"(["quit",null,3])", "trailing characters at line 1 column 14"},
      {R"({"id":"a","keyboard":null})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<MenuItem>(c.input), c.message) << c.input;
  EXPECT_EQ(*read_json<MenuItem>(R"({"id":"settings"})"), (MenuItem{"settings", std::nullopt}));
}

TEST(Records, RuntimeLimitsFromJsonValues) {
  const auto ok = read_value<Limits>(nlohmann::json{{"gc_threshold", 3}, {"max_stack_size", 2}, {"memory_limit", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->memory_limit, 1u);
  EXPECT_EQ(ok->gc_threshold, 3u);
  const auto list = read_value<Limits>(nlohmann::json::array({1, 2, 3}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->max_stack_size, 2u);
  struct V {
    nlohmann::json value;
    std::string message;
  };
  const V cases[] = {
      {nlohmann::json::array({1, 2}), "invalid length 2, expected struct RuntimeConfig with 3 elements"},
      {nlohmann::json::array({1, 2, 3, 4}), "invalid length 4, expected fewer elements in array"},
      {{{"memory_limit", -1}, {"max_stack_size", 2}, {"gc_threshold", 3}},
       "invalid value: integer `-1`, expected usize"},
      {{{"memory_limit", 1.5}}, "invalid type: floating point `1.5`, expected usize"},
      {{{"memory_limit", "1"}}, "invalid type: string \"1\", expected usize"},
      {nlohmann::json::object(), "missing field `memory_limit`"},
      {{{"memory_limit", 1}, {"gc_threshold", 1}}, "missing field `max_stack_size`"},
      {{{"memory_limit", 1}, {"max_stack_size", 1}, {"gc_threshold", 1}, {"extra", {{"x", 1}}}}, "<ok>"},
      {true, "invalid type: boolean `true`, expected struct RuntimeConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Limits>(c.value), c.message) << c.value.dump();
}

TEST(Records, WithoutArrayFormAndFirstMissingInDeclarationOrder) {
  EXPECT_EQ(value_error<Registry>(nlohmann::json::array({nlohmann::json::array(), nlohmann::json::array()})),
            "invalid type: sequence, expected struct PublishingRegistry");
  EXPECT_EQ(value_error<Registry>(nlohmann::json::object()), "missing field `trustedPublishers`");
  EXPECT_EQ(value_error<Registry>({{"trustedPublishers", nlohmann::json::array()}, {"version", 2}}),
            "missing field `trustedExtensions`");
}

TEST(Records, DefaultsCustomReadersAndFreeJson) {
  auto t = read_json<Themed>(R"({"color":"#0D0D0DCC","values":[1,2.5]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->color.a, 0xCC);
  EXPECT_EQ(t->count, 7u);
  EXPECT_EQ(t->values, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(to_json_text(*t), R"({"color":"#0D0D0DCC","count":7,"values":[1.0,2.5]})");
  EXPECT_EQ(json_error<Themed>(R"({"color":"#fff","values":[]})"),
            "Invalid hex color length, must be either 3, 6 or 8 at line 1 column 15");
  EXPECT_EQ(json_error<Themed>(R"({"color":5,"values":[]})"),
            "invalid type: integer `5`, expected a colour at line 1 column 10");
  // A defaulted field may be left out of the array form too.
  auto arr = read_json<Themed>(R"(["#00000000"])");
  EXPECT_EQ(arr.error().message(), "invalid length 2, expected struct Themed with 3 elements at line 1 column 13");
}

TEST(Maps, LaterDuplicateWinsButRecordsRefuseDuplicates) {
  auto f = read_json<Free>(
      R"({"counts":{"b":1,"a":2,"b":3},"files":{"z":"1","a":"2","z":"3"},"payload":{"k":1,"k":[true]}})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
  ASSERT_EQ(f->files.size(), 2u);
  EXPECT_EQ(f->files.entries[0], (std::pair<std::string, std::string>{"z", "3"}));
  EXPECT_EQ(f->payload, nlohmann::json::parse(R"({"k":[true]})"));
  EXPECT_EQ(json_error<Free>(R"({"counts":{},"counts":{},"files":{},"payload":null})"),
            "duplicate field `counts` at line 1 column 21");
  EXPECT_EQ((json_error<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(to_json_text(*f), R"({"counts":{"a":2,"b":3},"files":{"z":"3","a":"2"},"payload":{"k":[true]}})");
}

// ---------------------------------------------------------------- enumerations

TEST(Enumerations, NamesIndexesAndExpectedLists) {
  const Case media[] = {
      {R"("pdf")", "<ok>"},
      {"3", "<ok>"},
      {"4", "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 1"},
      {R"("PDF")", "unknown variant `PDF`, expected one of `video`, `image`, `gif`, `pdf` at line 1 column 5"},
      {R"(" pdf")", "unknown variant ` pdf`, expected one of `video`, `image`, `gif`, `pdf` at line 1 column 6"},
      {R"({"gif":null})", "<ok>"},
      {"true", "expected value at line 1 column 1"},
  };
  for (const auto& c : media) EXPECT_EQ(json_error<MediaType>(c.input), c.message) << c.input;
  EXPECT_EQ(*read_json<MediaType>("3"), MediaType::Pdf);
  EXPECT_EQ(*read_value<MediaType>("image"), MediaType::Image);
  EXPECT_EQ(value_error<MediaType>(true), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(json_error<JobStatus>(R"("completed")"),
            "unknown variant `completed`, expected one of `Queued`, `Pending`, `Running`, `Completed`, `Error` at "
            "line 1 column 11");
  EXPECT_EQ(to_json_text(std::vector<MediaType>{MediaType::Gif, MediaType::Video}), R"(["gif","video"])");
}

TEST(Enumerations, ExpectedListForms) {
  const std::string_view one[] = {"string"};
  const std::string_view two[] = {"default", "popover"};
  EXPECT_EQ(detail::unknown_variant("x", one), "unknown variant `x`, expected `string`");
  EXPECT_EQ(detail::unknown_variant("Default", two), "unknown variant `Default`, expected `default` or `popover`");
}

// ---------------------------------------------------------------- unions

TEST(Tagged, TagAnywhereAndBufferedMessages) {
  const Case cases[] = {
      {R"({"type":"JobEnqueued","extra":{"x":[1]}})", "<ok>"},
      {R"(["JobEnqueued"])", "<ok>"},
      {R"(["JobEnqueued",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"error_message":"e","type":"JobError"})", "<ok>"},
      {R"({"type":"JobFinished","is_success":true})", "<ok>"},
      {R"({"type":"JobError"})", "missing field `error_message`"},
      {R"({"type":"JobError","error_message":"a","error_message":"b"})", "duplicate field `error_message`"},
      {R"({"type":"JobError","error_message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"JobError","type":"JobError","error_message":"a"})", "duplicate field `type` at line 1 column 25"},
      {R"({"error_message":"a"})", "missing field `type` at line 1 column 21"},
      {R"({"type":"joberror"})",
       "unknown variant `joberror`, expected one of `JobEnqueued`, `JobFinished`, `JobError`, `Measured` at line 1 "
       "column 18"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("JobEnqueued")", "invalid type: string \"JobEnqueued\", expected internally tagged enum InnerEvent at line 1 "
                           "column 13"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["JobFinished",true])", "invalid length 1, expected struct variant InnerEvent::JobFinished with 2 elements"},
      {R"(["JobFinished",true,null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"JobFinished","is_success":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"JobError","error_message":[1,}"})", "expected value at line 1 column 39"},
      {R"({"type":"Measured","size":-1,"result":{"type":"success","return_value":null}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Measured","size":1,"result":{"type":"success"}})", "missing field `return_value`"},
      {R"({"type":"Measured","size":1,"result":{"type":0,"return_value":2},"media":"gif"})", "<ok>"},
      {R"({"type":"Measured","size":1,"result":{"type":2,"return_value":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"Measured","size":1,"result":"success"})",
       "invalid type: string \"success\", expected internally tagged enum JsInvocationResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<Event>(c.input), c.message) << c.input;

  auto e = read_json<Event>(R"({"is_success":false,"error_message":"bad","type":"JobFinished"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<JobFinished>(*e).error_message, "bad");
}

TEST(Tagged, WritingBothOrders) {
  const Event finished = JobFinished{true, std::nullopt};
  EXPECT_EQ(to_json_text(finished), R"({"type":"JobFinished","is_success":true,"error_message":null})");
  EXPECT_EQ(to_json_text(finished, Order::Sorted), R"({"error_message":null,"is_success":true,"type":"JobFinished"})");
  EXPECT_EQ(to_json_text(Event{JobEnqueued{}}), R"({"type":"JobEnqueued"})");
  const Event measured = Measured{18446744073709551615u, Success{nlohmann::json{{"b", 1}, {"a", 2}}}, MediaType::Pdf};
  const std::string text = to_json_text(measured);
  EXPECT_EQ(text,
            R"({"type":"Measured","size":18446744073709551615,"result":{"type":"success","return_value":{"a":2,"b":1}},"media":"pdf"})");
  auto back = read_json<Event>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(to_json_text(*back), text);
  EXPECT_EQ(to_json_value(measured)->dump(), nlohmann::json::parse(text).dump());
}

TEST(Tagged, Int128IsNotReadFromCollectedMembers) {
  EXPECT_EQ(json_error<Analytics>(R"({"_type":"StartupCheckpoints","checkpoints":{}})"), "<ok>");
  EXPECT_EQ(json_error<Analytics>(R"({"_type":"StartupCheckpoints","checkpoints":{"a":1}})"),
            "i128 is not supported");
  EXPECT_EQ(json_error<Analytics>(R"({"_type":"AppLaunch","extra":1})"), "<ok>");
  Checkpoints big;
  big.checkpoints["a"] = static_cast<i128>(UINT64_MAX) + 1;
  EXPECT_EQ(to_json_text(Analytics{big}), R"({"_type":"StartupCheckpoints","checkpoints":{"a":18446744073709551616}})");
  auto v = to_json_value(Analytics{big});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "number out of range");
  big.checkpoints["a"] = -1;
  EXPECT_EQ(to_json_value(Analytics{big})->dump(), R"({"_type":"StartupCheckpoints","checkpoints":{"a":-1}})");
}

TEST(External, UnitNewtypeAndErrors) {
  const Case cases[] = {
      {R"("indeterminate")", "<ok>"},
      {R"({"determinate":12.5})", "<ok>"},
      {R"("determinate")", "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {R"({"determinate":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 18"},
      {R"({"Determinate":1})", "unknown variant `Determinate`, expected `indeterminate` or `determinate` at line 1 "
                               "column 14"},
      {R"(1)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_error<Progress>(c.input), c.message) << c.input;
  EXPECT_EQ(value_error<Progress>(nlohmann::json{{"determinate", 1}, {"indeterminate", nullptr}}),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(std::get<float>(*read_json<Progress>(R"({"determinate":33.333332})")), 100.0f / 3.0f);
  EXPECT_EQ(to_json_text(std::vector<Progress>{Indeterminate{}, 100.0f / 3.0f}),
            R"(["indeterminate",{"determinate":33.333332}])");
}

// ---------------------------------------------------------------- TOML

constexpr std::string_view kWindows = R"(
[main]
variant = 'default'
label = 'main'
size = [880, 740.5]

[popover]
label = 'popover'
variant = 'popover'
size_empty = [234, 126]
radius = 8
)";

TEST(Toml, TaggedTablesWithIntegersAsFloats) {
  auto w = read_toml<Windows>(kWindows);
  ASSERT_TRUE(w) << w.error().message();
  const auto& main = std::get<Window>(w->main);
  EXPECT_EQ(main.size, (std::pair<double, double>{880.0, 740.5}));
  EXPECT_FALSE(main.radius);
  EXPECT_EQ(std::get<Popover>(w->popover).size_empty.first, 234.0);
}

TEST(Toml, MessagesAndPositions) {
  const Case cases[] = {
      {"[main]\nvariant = 'Default'\nlabel = 'm'\nsize = [1, 2]\n[popover]\nvariant = 'popover'\nlabel = 'p'\n"
       "size_empty = [1, 2]\n",
       "unknown variant `Default`, expected `default` or `popover` at line 2 column 11"},
      {"[main]\nlabel = 'm'\nsize = [1, 2]\n", "missing field `variant` at line 1 column 1"},
      {"[main]\nvariant = 'default'\nlabel = 'm'\nsize = [1, 2, 3]\n",
       "invalid length 3, expected 2 elements in sequence at line 1 column 1"},
      {"[main]\nvariant = 'default'\nlabel = 'm'\nsize = [1]\n",
       "invalid length 1, expected a tuple of size 2 at line 1 column 1"},
      {"[main]\nvariant = 'popover'\nlabel = 'm'\nsize = [1, 2]\n", "missing field `size_empty` at line 1 column 1"},
      {"main = 'x'\n", "invalid type: string \"x\", expected internally tagged enum WindowConfig at line 1 column 8"},
      {"[main]\nvariant = 'default'\nlabel = 'm'\nsize = [1, 2]\n", "missing field `popover` at line 1 column 1"},
      {"main = ['default', 'm', 1.5, [1, 2]]\npopover = ['popover', 'p', [3, 4]]\n", "<ok>"},
      {"main = ['default', 'm']\n",
       "invalid length 1, expected struct variant WindowConfig::Default with 3 elements at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_error<Windows>(c.input), c.message) << c.input;
}

TEST(Toml, ScalarRulesAndArrayForms) {
  const Case cases[] = {
      {"url = 'u'\nfetch_attempts = 2\noffset = 2\n", "<ok>"},
      {"url = 'u'\nfetch_attempts = 0\noffset = 2.0\n", "<ok>"},
      {"url = 'u'\nfetch_attempts = -1\noffset = 2\n",
       "invalid value: integer `-1`, expected usize at line 2 column 18"},
      {"url = 'u'\nfetch_attempts = 2.0\noffset = 2\n",
       "invalid type: floating point `2.0`, expected usize at line 2 column 18"},
      {"url = 'u'\nfetch_attempts = '2'\noffset = 2\n",
       "invalid type: string \"2\", expected usize at line 2 column 18"},
      {"url = 'u'\nfetch_attempts = 1979-05-27\noffset = 2\n",
       "invalid type: map, expected usize at line 2 column 18"},
      {"url = 1\n", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"url = 'u'\noffset = 'x'\nfetch_attempts = 1\n", "invalid type: string \"x\", expected f64 at line 2 column 10"},
      {"fetch_attempts = 1\noffset = 1\n", "missing field `url` at line 1 column 1"},
      {"url = 'u'\nfetch_attempts = 1\noffset = 1e300\nextra = { a = 1 }\n", "<ok>"},
      {"url = 'u\n", "<parse>"},
  };
  for (const auto& c : cases) {
    const std::string got = toml_error<Manifest>(c.input);
    if (c.message == "<parse>") EXPECT_NE(got.find(" at line 1 column"), std::string::npos) << got;
    else EXPECT_EQ(got, c.message) << c.input;
  }
  struct Outer {
    Manifest m;
  };
  // Records as arrays: short arrays fail, surplus elements are ignored.
  EXPECT_EQ(toml_error<std::vector<Manifest>>("x = 1"), "invalid type: map, expected a sequence at line 1 column 1");
  auto doc = parse_toml("a = ['u', 2, 1.5, 'ignored']\nb = ['u']\n");
  ASSERT_TRUE(doc);
  const auto& members = doc->root().members;
  auto a = read<Manifest>(*doc, *members[0].value);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->offset, 1.5);
  EXPECT_EQ(read<Manifest>(*doc, *members[1].value).error().message(),
            "invalid length 1, expected struct RemoteConfigManifestConfig with 3 elements at line 2 column 5");
}

TEST(Toml, TablesListEntriesInSourceOrder) {
  auto doc = parse_toml("zeta = 1\nalpha = 2\n[mid]\nb = 1\na = 2\n[mid.inner]\n[first]\n");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& m : doc->root().members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "first"}));
  std::vector<std::string> mid;
  for (const auto& m : doc->root().members[2].value->members) mid.push_back(m.key);
  EXPECT_EQ(mid, (std::vector<std::string>{"b", "a", "inner"}));
}

TEST(Toml, FirstProblemInSourceOrder) {
  // Both windows are wrong; the one the document lists first is reported.
  const std::string text =
      "[popover]\nvariant = 'x'\n[main]\nvariant = 'y'\n";
  EXPECT_EQ(toml_error<Windows>(text), "unknown variant `x`, expected `default` or `popover` at line 2 column 11");
}

// ---------------------------------------------------------------- writing

TEST(Writing, EscapesAndKeyOrders) {
  EXPECT_EQ(to_json_text(std::string("q\"b\\n\n\x01\x7f\xc3\xa9")), "\"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\"");
  EXPECT_EQ(to_json_text(std::string("bad\xff")), "\"bad\xef\xbf\xbd\"");
  const MenuItem item{"quit", std::nullopt};
  EXPECT_EQ(to_json_text(item), R"({"id":"quit","keyboard":null})");
  EXPECT_EQ(to_json_text(std::vector<MenuItem>{item}, Order::Sorted), R"([{"id":"quit","keyboard":null}])");
  EXPECT_EQ(to_json_text(Manifest{"u", 2, 2.0}, Order::Sorted), R"({"fetch_attempts":2,"offset":2.0,"url":"u"})");
  EXPECT_EQ(dump(nlohmann::json::parse(R"({"b":[1.5e300,-0.0,1e-7],"a":null})")), R"({"a":null,"b":[1.5e300,-0.0,1e-7]})");
  EXPECT_EQ(to_json_text(std::tuple<int, std::string>{1, "x"}), R"([1,"x"])");
}

TEST(Writing, RecordsRoundTripThroughEveryInput) {
  const Manifest m{"https://h/x", 18446744073709551615u, -2.5};
  const std::string text = to_json_text(m);
  auto from_text = read_json<Manifest>(text);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->fetch_attempts, m.fetch_attempts);
  auto from_value = read_value<Manifest>(*to_json_value(m));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->offset, -2.5);
}

TEST(OmittedWhenEmpty, AnEmptyContainerIsLeftOutAndReadsBackEmpty) {
  EXPECT_EQ(to_json_text(Attempts{{}, true}), R"({"done":true})");
  EXPECT_EQ(to_json_text(Attempts{{1, 2}, false}), R"({"tries":[1,2],"done":false})");
  auto back = read_json<Attempts>(R"({"done":true})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->tries.empty());
  EXPECT_NE(json_error<Attempts>(R"({"tries":3,"done":true})").find("invalid type"), std::string::npos);
}

}  // namespace
}  // namespace quenlo::codec::test
