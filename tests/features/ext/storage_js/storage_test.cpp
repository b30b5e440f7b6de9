/*
 * Checks that the platform tools configuration comes from the stored remote manifest, and what the
 * lookup reports when none is stored. `put_manifest` and `tools` work on the same fixture store,
 * so a manifest put by a test is what the next lookup reads.
 */
#include "features/ext/storage_js/storage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"

namespace quenlo::features::ext::storage_js {
namespace {

namespace manifest = remote_config_manifest;

class PlatformToolsStore : public manifest::test::StoreFixture {
 protected:
  // One instance serves both reads of the second test, so a configuration remembered from the
  // first read would fail there.
  Storage tools{std::make_shared<const manifest::storage::Storage>(store)};
};

TEST_F(PlatformToolsStore, FailsUnderItsContextBeforeAnyManifest) {
  auto got = block_on(tools.get_platform_tools_config());
  ASSERT_FALSE(got);
  // The chain runs from the outermost context to the cause, so the order of the two texts is
  // checked too.
  EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"js-storage-get-platform-tools-config",
                                                            "remote-config-manifest-not-found key=remote_config_manifest"}));
}

TEST_F(PlatformToolsStore, FollowsTheStoredManifestWithoutARestart) {
  put_manifest(manifest::test::document());
  auto first = block_on(tools.get_platform_tools_config());
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(*first, (corvane::js::PlatformToolsConfig{"__tools", "__console", "__sleep", "export default {};"}));

  put_manifest(manifest::test::document(
      {{"js_platform", R"({"platform_tools_global_symbol":"__t2","console_bridge_global_symbol":"__c2",)"
                       R"("sleep_bridge_global_symbol":"__s2","platform_tools_code":"export default 2;"})"}}));
  auto second = block_on(tools.get_platform_tools_config());
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(*second, (corvane::js::PlatformToolsConfig{"__t2", "__c2", "__s2", "export default 2;"}));
}

}  // namespace
}  // namespace quenlo::features::ext::storage_js
