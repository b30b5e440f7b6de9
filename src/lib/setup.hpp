#pragma once
// The setup hook: runs once on the main thread when the event loop is ready,
// builds the long-lived stores and handlers and registers them as managed
// state, in one fixed order.
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "service/kv_store/kv_database.hpp"

namespace quenlo::shell {
class App;
}
namespace quenlo::corvane::config::models {
struct QuenloConfig;
}

namespace quenlo::lib {

// A failure of the registrations is reported as "init-app-error-service-locator"
// and returned; the shell then stops the application.
Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config);

// The key-value database as the setup hook makes it: the file
// "databases_sqlite/<stores_file_name>.db" under the local data directory,
// statement logging only when the level is exactly "trace". Nothing is opened.
Result<service::kv_store::KvDatabase> kv_database(std::string_view stores_file_name, std::string_view logging_level,
                                                  service::kv_store::KvDatabase::Dependencies deps);

}  // namespace quenlo::lib
