// The line that tells when the start is over, for each order in which the
// initialisation, the bootstrap's statuses and the error reports may come.
#include "lib/start_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlo::lib {
namespace {

// Runs a StartReport through scripted orders of events and compares the lines it hands to its
// callback. Each case is a list of words that the loop turns into calls. It expects one ready line
// once the initialisation and the bootstrap have both ended well, one failure line at an error
// status or when the bootstrap never ran, and no line while one of the two is pending.
struct Case {
  const char* name;
  // "error <id>", "status <type>", "init" (the bootstrap ran) or "init without bootstrap".
  std::vector<std::string> steps;
  std::vector<std::string> said;
};

TEST(StartReport, TellsTheFirstEndOnceAndNamesTheFirstError) {
  const Case cases[] = {
      {"ready once both are over, status first",
       {"status VALIDATION_CRITICAL", "status SUCCESS", "init"}, {"quenlo-ready"}},
      {"ready once both are over, initialisation first", {"init", "status DEPS_DOWNLOADING", "status SUCCESS"},
       {"quenlo-ready"}},
      {"errors that do not stop the start", {"error l10n-remote-fetch", "init", "status SUCCESS"}, {"quenlo-ready"}},
      {"not ready while the initialisation runs", {"status SUCCESS"}, {}},
      {"a failed graph names the first error",
       {"error init-app-failed-database-encryption-key-init", "error init-app-failed-kv-database-init",
        "status VALIDATION_CRITICAL_ERROR", "init"},
       {"quenlo-start-failed init-app-failed-database-encryption-key-init"}},
      {"a failure is told without waiting for the initialisation",
       {"status DEPS_DOWNLOADING_ERROR"}, {"quenlo-start-failed bootstrapper-initialise-error"}},
      {"a bootstrap that never ran", {"error bootstrapper-initialise-error", "init without bootstrap"},
       {"quenlo-start-failed bootstrapper-initialise-error"}},
      {"only the first end", {"init", "status SUCCESS", "error later", "status DEPS_VALIDATION_ERROR", "status SUCCESS"},
       {"quenlo-ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects every line, so a second one after the end shows up as a difference.
    std::vector<std::string> said;
    StartReport report([&said](std::string_view line) { said.emplace_back(line); });
    for (const std::string& step : c.steps) {
      // The offsets are the prefix lengths, 6 and 7. An id such as
      // init-app-failed-kv-database-init stands behind "error ", so that step does not reach the
      // init branch.
      if (step.starts_with("error ")) report.error_reported(step.substr(6));
      if (step.starts_with("status ")) report.bootstrap_status(step.substr(7));
      // Both init steps end the initialisation; the bare word alone passes true, for a bootstrap
      // that ran.
      if (step.starts_with("init")) report.initialisation_ended(step == "init");
    }
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace quenlo::lib
