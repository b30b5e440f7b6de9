// Modules of the program, found where the build lays them out.
#include "platform/program_module.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

using ::testing::HasSubstr;

TEST(ProgramModule, AnEntryIsFoundAndWhatIsMissingIsNamed) {
  Result<void*> found = program_module_entry("quenlo-imagemeta.so", "quenlo_image_metadata_apply");
  ASSERT_TRUE(found) << found.error().render();
  EXPECT_NE(*found, nullptr);

  const struct {
    const char* name;
    const char* module;
    const char* entry;
    const char* says;
  } cases[] = {
      {"no such module", "quenlo-none.so", "quenlo_image_metadata_apply", "quenlo-none.so reason="},
      // Kept to itself: nothing but the entry is exported.
      {"an entry the module keeps", "quenlo-imagemeta.so", "_ZN6quenlo8features8filemeta12_GLOBAL__N_111apply_stepsE",
       "entry=_ZN6quenlo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void*> entry = program_module_entry(c.module, c.entry);
    ASSERT_FALSE(entry);
    EXPECT_THAT(entry.error().message(), HasSubstr("program-module-unavailable path="));
    EXPECT_THAT(entry.error().message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace quenlo::platform
