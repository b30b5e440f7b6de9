/*
 * Checks the JSON body, the dedup key and the priority flag that events produce. Each test builds
 * an event on the fixed values of common(), serializes it with an API key, and either compares the
 * body text byte for byte or parses it and looks at single members. For the dedup key,
 * run_script() feeds a finished body to a Python script whose printed key must equal the C++ one,
 * so those tests need python3 on the path.
 */
#include "service/posthog/serializer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "service/posthog/posthog.hpp"

namespace quenlo::service::posthog {
namespace {

using nlohmann::json;

// Fixed defaults make the serialized text predictable. The dedup test passes its own timestamp and
// runtime to get two events that differ only in such members. The window status is filled in so
// that a test can see it left out of a body.
CommonProperties common(std::string timestamp = "2026-01-02T03:04:05.000006Z", std::uint64_t runtime = 1234) {
  return {.distinct_id = "device_id_abc",
          .timestamp = std::move(timestamp),
          .lib = "quenlo-desktop",
          .lib_version = "1.2.3",
          .library = "quenlo-desktop",
          .library_version = "1.2.3",
          .app_env = "production",
          .app_runtime_millis = runtime,
          .main_window_status = WindowSize{880, 740}};
}

// A value nested `depth` objects deep, the innermost holding a null member.
json nested_with_null(int depth) {
  // The innermost object sits below `depth` wrappers: a depth of 2 gives
  // {"n":{"n":{"gone":null,"kept":1}}}, and 0 gives the bare inner object.
  json inner = {{"gone", nullptr}, {"kept", 1}};
  for (int i = 0; i < depth; ++i) inner = json{{"n", inner}};
  return inner;
}

std::string run_script(const std::string& body) {
  // One file per process: ctest runs the cases of this file side by side.
  const std::string input = ::testing::TempDir() + "/posthog_body_" + std::to_string(::getpid()) + ".json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(input, std::ios::binary) << body;
  const std::string command = std::string("python3 ") + POSTHOG_TESTS_DIR + "/dedup_key.py < " + input;
  FILE* pipe = popen(command.c_str(), "r");
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The code below therefore has to cope with a null pipe itself.
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  if (pipe) {
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // The output is read to its end first, then pclose waits for the script; 0 means that it
    // exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::remove(input.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PosthogSerializer, CustomEventRootKeysSortedWithApiKeyAndNoNulls) {
  CustomEvent event(common(), json{{"a", nullptr}, {"b", 2}}, "desktop.quenlo.launch", true);
  auto out = event.serialize("phc_key");
  ASSERT_TRUE(out);
  // The keys come in byte order, so "$lib" precedes "api_key", and the null member "a" is gone
  // from the properties while "b" stays.
  EXPECT_EQ(out->body,
            R"({"$lib":"quenlo-desktop","$lib_version":"1.2.3","api_key":"phc_key","app_env":"production",)"
            R"("app_runtime_millis":1234,"distinct_id":"device_id_abc","event":"desktop.quenlo.launch",)"
            R"("library":"quenlo-desktop","library_version":"1.2.3","properties":{"b":2},)"
            R"("timestamp":"2026-01-02T03:04:05.000006Z"})");
  EXPECT_TRUE(event.is_priority());
}

TEST(PosthogSerializer, NullsGoDownToDepthTenOnly) {
  // properties is depth 1, so the innermost object of nested_with_null(9) is depth 10.
  ExceptionEvent e{.event_type = "exception", .common = common(),
                   .properties = {.common = common(), .extra = {{"deep10", nested_with_null(8)}, {"deep11", nested_with_null(9)}}}};
  auto out = SpecialEvent(e).serialize("k");
  ASSERT_TRUE(out);
  json body = json::parse(out->body);
  json at10 = body["properties"]["deep10"];
  json at11 = body["properties"]["deep11"];
  // Counting properties as depth 1, the eight wrappers take depths 2 to 9 and the innermost object
  // is at 10, where its null is dropped. With nine wrappers it is at 11, and the null stays.
  for (int i = 0; i < 8; ++i) at10 = at10["n"];
  for (int i = 0; i < 9; ++i) at11 = at11["n"];
  EXPECT_FALSE(at10.contains("gone"));
  ASSERT_TRUE(at11.contains("gone"));
  EXPECT_TRUE(at11["gone"].is_null());
}

TEST(PosthogSerializer, ExceptionEventLayout) {
  Exception ex{.type = "panic unwind file.src:12:5",
               .value = "boom",
               .mechanism = {.handled = true, .synthetic = false},
               .stacktrace = ExceptionStacktrace{.type = "raw",
                                                 .frames = {CustomFrame{.platform = "custom",
                                                                        .lang = "cpp",
                                                                        .function = "f",
                                                                        .filename = "file.src",
                                                                        .lineno = 12,
                                                                        .colno = 5}}}};
  // The extra members clash on purpose with both sides: "timestamp" with a common property, which
  // it replaces, and "$exception_list" with the typed list, which wins over the 1 given here. The
  // timestamp at the root keeps its common value.
  ExceptionEvent e{.event_type = "exception",
                   .common = common(),
                   .properties = {.common = common(), .extra = {{"timestamp", "mine"}, {"$exception_list", 1}}, .exception_list = {ex}}};
  auto out = SpecialEvent(e).serialize("k");
  ASSERT_TRUE(out);
  json body = json::parse(out->body);
  EXPECT_EQ(body["event"], "$exception");
  EXPECT_EQ(body["event_type"], "exception");
  EXPECT_EQ(body["timestamp"], "2026-01-02T03:04:05.000006Z");
  EXPECT_EQ(body["properties"]["timestamp"], "mine") << "an extra member replaces a common one";
  // No fingerprint was given, and the member is absent instead of null.
  EXPECT_FALSE(body["properties"].contains("$exception_fingerprint"));
  EXPECT_FALSE(body["properties"].contains("main_window_status"));
  EXPECT_EQ(body["properties"]["$exception_list"].dump(),
            R"([{"mechanism":{"handled":true,"synthetic":false},"stacktrace":{"frames":[{"colno":5,"filename":"file.src",)"
            R"("function":"f","lang":"cpp","lineno":12,"platform":"custom"}],"type":"raw"},"type":"panic unwind file.src:12:5",)"
            R"("value":"boom"}])");
  EXPECT_FALSE(SpecialEvent(e).is_priority());
}

TEST(PosthogSerializer, EmptyExceptionListStaysAnArray) {
  // A null `extra` is accepted and adds nothing, unlike the array in the next test, which is an
  // error.
  ExceptionEvent e{.event_type = "exception", .common = common(), .properties = {.common = common(), .extra = nullptr}};
  auto out = SpecialEvent(e).serialize("k");
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(out->body)["properties"]["$exception_list"], json::array());
}

TEST(PosthogSerializer, ExtraThatIsNotAnObjectFails) {
  ExceptionEvent e{.event_type = "exception", .common = common(), .properties = {.common = common(), .extra = json::array()}};
  auto out = SpecialEvent(e).serialize("k");
  ASSERT_FALSE(out);
  // The chain runs from the outermost context to the cause, and only the start of the cause's text
  // is compared.
  EXPECT_EQ(out.error().chain().front(), "posthog-serialize-event-value");
  EXPECT_TRUE(out.error().chain().back().starts_with("can only flatten structs and maps"));
}

TEST(PosthogSerializer, IdentifyIsPriority) {
  SpecialEvent e(Identify{.common = common(), .properties = {.set = {{"$os", "linux"}}, .set_once = json::object()}});
  auto out = e.serialize("k");
  ASSERT_TRUE(out);
  json body = json::parse(out->body);
  EXPECT_EQ(body["event"], "$identify");
  // The whole object is compared: the common properties are not mixed in here, and an empty
  // "$set_once" is still written.
  EXPECT_EQ(body["properties"], (json{{"$set", {{"$os", "linux"}}}, {"$set_once", json::object()}}));
  EXPECT_TRUE(e.is_priority());
}

TEST(PosthogSerializer, DedupKeyEqualsTheScriptsAndIgnoresVolatileMembers) {
  json props = {{"duration_millis", 5}, {"x", "é"}, {"main_window_status", {{"type", "hidden"}}}};
  CustomEvent first(common("2026-01-01T00:00:00.000000Z", 1), props, "desktop.quenlo.bootstrap.success", false);
  props["duration_millis"] = 99;
  // Timestamp, runtime and duration_millis all differ from the first event; the name and the other
  // properties are the same.
  CustomEvent second(common("2027-01-01T00:00:00.000000+02:00", 777), props, "desktop.quenlo.bootstrap.success", false);
  auto a = first.serialize("k");
  auto b = second.serialize("k");
  ASSERT_TRUE(a && b);
  // The bodies must differ, or equal keys would prove nothing about ignored members.
  EXPECT_NE(a->body, b->body);
  EXPECT_EQ(a->dedup_key, b->dedup_key);
  EXPECT_EQ(a->dedup_key, run_script(a->body));
  EXPECT_EQ(a->dedup_key.size(), 64u);
  EXPECT_NE(first.serialize("other")->dedup_key, a->dedup_key) << "the API key is hashed";
  // A change to an ordinary member has to give another key.
  props["x"] = "f";
  EXPECT_NE(CustomEvent(common(), props, "desktop.quenlo.bootstrap.success", false).serialize("k")->dedup_key,
            a->dedup_key);
}

TEST(PosthogSerializer, VolatileMembersDeeperThanTenChangeTheKey) {
  auto with = [](std::int64_t ts) {
    json inner = {{"timestamp", ts}};
    for (int i = 0; i < 10; ++i) inner = json{{"n", inner}};
    return CustomEvent(common(), inner, "e", false).serialize("k")->dedup_key;
  };
  // Here the wrapped value is properties itself, so the ten wrappers take depths 1 to 10 and
  // "timestamp" lies in the object at 11, too deep to be ignored. Nothing else differs between the
  // two calls.
  EXPECT_NE(with(1), with(2));
}

TEST(PosthogSerializer, InvalidUtf8IsReplacedNotRefused) {
  // The literal is split because "\xffb" would read the b as one more hex digit.
  CustomEvent e(common(), json{{"bad", std::string("a\xff" "b")}}, "e", false);
  auto out = e.serialize("k");
  ASSERT_TRUE(out);
  EXPECT_NE(out->body.find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

TEST(PosthogSerializer, SecretsAreRedactedInBodyAndKey) {
  // The secret appears inside a value and as a member name; both must be replaced.
  CustomEvent e(common(), json{{"msg", "pass=s3cr3t!"}, {"s3cr3t", 1}}, "e", false);
  auto out = e.serialize("k", {"s3cr3t"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body.find("s3cr3t"), std::string::npos);
  EXPECT_NE(out->body.find(R"("msg":"pass=[redacted]!")"), std::string::npos);
  EXPECT_NE(out->body.find(R"("[redacted]":1)"), std::string::npos);
  // The script sees only the redacted body, so equal keys show that the key is taken after
  // redaction.
  EXPECT_EQ(out->dedup_key, run_script(out->body));
}

// Sent once, an event gives the text it gives every time, and keeps its
// properties no longer.
TEST(PosthogSerializer, AnEventSerializedOnceReadsAsEveryTime) {
  // The properties combine a secret, a nested null and a volatile member, so both ways of
  // serializing have to redact, prune and hash alike.
  const json props{{"msg", "pass=s3cr3t!"}, {"nested", {{"gone", nullptr}, {"duration_millis", 5}, {"kept", {1, 2}}}}};
  const CustomEvent kept(common(), props, "e", true);
  auto again = kept.serialize("k", {"s3cr3t"});
  ASSERT_TRUE(again);
  CustomEvent spent(common(), props, "e", true);
  auto once = spent.serialize_once("k", {"s3cr3t"});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->body, again->body);
  EXPECT_EQ(once->dedup_key, again->dedup_key);
  EXPECT_EQ(kept.properties, props) << "serialize leaves the event as it was";
  EXPECT_TRUE(spent.properties.is_null()) << "its properties went into the body";
  // The priority can still be asked after the properties are gone.
  EXPECT_TRUE(spent.is_priority());
}

}  // namespace
}  // namespace quenlo::service::posthog
