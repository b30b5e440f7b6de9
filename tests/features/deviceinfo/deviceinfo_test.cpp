/*
 * Checks how a device record is built, cached and parsed. The fixture writes small system files
 * into a temporary directory and hands them over as Sources; read() passes these to
 * read_device_info, which builds a record or takes the one stored under "device_info". A counter
 * raised during a build tells the two paths apart, and stored() looks at the row itself. The last
 * tests call the parsing helpers and build directly, without storage.
 */
#include "features/deviceinfo/deviceinfo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "features/analytics/storage/storage_support.hpp"

namespace quenlo::features::deviceinfo {
namespace {

using nlohmann::json;

struct DeviceInfoTest : analytics::test::StorageFixture {
  sql_test::TempDir sys;
  std::atomic<int> builds{0};

  // Writes the files anew on each call, so a test that removes one must do so afterwards. The
  // webview callback captures this, so the result must not outlive the fixture.
  Sources sources(std::optional<std::string> home = "/home/someone/") {
    std::filesystem::create_directories(sys.path() / "dmi");
    sql_test::write_file(sys / "dmi/sys_vendor", "Acme Corp\n");
    sql_test::write_file(sys / "dmi/product_name", "Box 9000\n");
    sql_test::write_file(sys / "os-release", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n");
    Sources s;
    s.dmi_dir = sys / "dmi";
    s.os_release = {sys / "os-release"};
    // Counted: it is asked once per build.
    s.webview_version = [this]() -> std::optional<std::string> {
      ++builds;
      return std::nullopt;
    };
    s.home_dir = [home] { return home; };
    return s;
  }
  Info read(bool use_cache, Sources s) { return rt.run(read_device_info(storage, use_cache, std::move(s))).value(); }
  std::optional<json> stored() { return rt.run(storage->store().get<json>("device_info")).value(); }
};

TEST_F(DeviceInfoTest, FreshRecordFromTheSystemFiles) {
  Info info = read(false, sources());
  EXPECT_EQ(info, (Info{"Acme Corp", "Box 9000", "Acme Corp", "unknown_fallback", "12.0.0", "linux", "x86_64", "linux",
                        "someone"}));
  // A read that skips the cache still stores what it built.
  EXPECT_EQ(Info::from_json(*stored()), info);
}

TEST_F(DeviceInfoTest, TwoCachedReadsBuildOnceAndStoreOneRow) {
  Info a = read(true, sources());
  Info b = read(true, sources());
  EXPECT_EQ(a, b);
  // Both Sources raise the same counter, so 1 shows that the second read used the stored row.
  EXPECT_EQ(builds.load(), 1);
  auto rows = rt.run(storage->store().entries<json>()).value();
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(DeviceInfoTest, BrokenCacheGivesBrokenJsonAndStays) {
  // Only one of the nine fields is present, which makes the record unreadable. A cached read then
  // neither rebuilds nor overwrites it.
  ASSERT_TRUE(rt.run(storage->store().set(std::string("device_info"), json{{"manufacturer", "x"}})));
  Info info = read(true, sources());
  EXPECT_EQ(info, Info::filled_with("unknown_broken_json"));
  EXPECT_EQ(builds.load(), 0);
  EXPECT_EQ(*stored(), (json{{"manufacturer", "x"}}));
}

TEST_F(DeviceInfoTest, UseCacheFalseIgnoresTheStoredRecord) {
  ASSERT_TRUE(rt.run(storage->store().set(std::string("device_info"), Info::filled_with("old"))));
  EXPECT_EQ(read(false, sources()).manufacturer, "Acme Corp");
  EXPECT_EQ((*stored())["manufacturer"], "Acme Corp");
}

TEST_F(DeviceInfoTest, UnreadableDmiGivesUnknownLinuxForTheThree) {
  Sources s = sources();
  // sys_vendor is still there, yet one missing file turns manufacturer, model and brand into the
  // fallback together.
  std::filesystem::remove(sys.path() / "dmi/product_name");
  Info info = read(false, s);
  EXPECT_EQ(info.manufacturer, "unknown_linux");
  EXPECT_EQ(info.model, "unknown_linux");
  EXPECT_EQ(info.brand, "unknown_linux");
  EXPECT_EQ(info.os_name, "linux");
  EXPECT_EQ(info.username, "someone");
}

TEST(DeviceInfoFromJson, Forms) {
  json record = {{"manufacturer", "a"}, {"model", "b"},  {"brand", "c"},    {"webview_version", "d"}, {"os_version", "e"},
                 {"os_name", "f"},      {"os_arch", "g"}, {"platform", "h"}, {"username", "i"}};
  Info expected{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  json extra = record;
  extra["more"] = 1;
  EXPECT_EQ(Info::from_json(extra), expected);
  // A JSON string that holds the record's text is parsed a second time; the array form below takes
  // the fields in the order of Info's members.
  EXPECT_EQ(Info::from_json(json(record.dump())), expected);
  EXPECT_EQ(Info::from_json(json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})), expected);
  EXPECT_EQ(Info::from_json(json::array({"a"})), Info::filled_with("unknown_broken_json"));
  EXPECT_EQ(Info::from_json(json(record.dump() + "x")), Info::filled_with("unknown_broken_json"));
  // One field of the wrong type spoils the whole record; the good ones are not kept.
  json wrong = record;
  wrong["model"] = 1;
  EXPECT_EQ(Info::from_json(wrong), Info::filled_with("unknown_broken_json"));
}

TEST(DeviceInfoParts, HomeAndOsVersion) {
  EXPECT_EQ(last_component("/home/someone/"), "someone");
  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component(""), std::nullopt);
  // Numeric parts lose leading zeros and are filled up to three: 22.04 becomes 22.4.0. A value
  // that is not numeric, such as rolling, passes unchanged.
  EXPECT_EQ(os_version_from_release("VERSION_ID=\"22.04\"\n"), "22.4.0");
  EXPECT_EQ(os_version_from_release("VERSION_ID=1.2.3\n"), "1.2.3");
  EXPECT_EQ(os_version_from_release("NAME=x\n"), "Unknown");
  EXPECT_EQ(os_version_from_release("VERSION_ID=rolling\n"), "rolling");
}

TEST(DeviceInfoParts, RootHomeGivesFallback) {
  Sources s;
  s.dmi_dir = "/nonexistent";
  s.home_dir = [] { return std::optional<std::string>("/"); };
  EXPECT_EQ(build(s).username, "unknown_fallback");
  s.home_dir = [] { return std::optional<std::string>(); };
  EXPECT_EQ(build(s).username, "unknown_fallback");
}

}  // namespace
}  // namespace quenlo::features::deviceinfo
