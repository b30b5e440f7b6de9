#pragma once
// A media-files handler with no stores, for the features that only read and
// mark its files (thumbnails, the preview window, the storage cache), and the
// answers a test's ffmpeg service gives.
#include <memory>
#include <optional>
#include <string>

#include "features/ext/sql/database.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/task.hpp"
#include "service/secure_storage/secure_storage.hpp"

namespace quenlo::features::mf::test {

// Its database is never opened.
inline std::shared_ptr<Handler> bare_handler(shell::App& app) {
  ext::sql::Database db("extensions", "/nonexistent/extensions.db", false,
                        {service::sql::encryption_key::DatabaseEncryptionKey(),
                         std::make_shared<service::secure_storage::SecureStorage>(
                             std::make_shared<platform::MemorySecretStore>()),
                         nullptr});
  return Handler::create(app, db, {});
}

// Queues a file from the main window, as adding it would.
inline void queue_file(Handler& handler, const std::string& id, const std::string& path, MediaType type) {
  handler.insert_file({.id = id,
                       .input_path = path,
                       .thumbnail_path = std::nullopt,
                       .presets_global = std::nullopt,
                       .input_file_size = 5,
                       .has_source_settings_override = false,
                       .media_type = type,
                       .file_source = source::MainWindow{}});
}

// What the dependencies answer for "ffmpeg", and the acceleration setting.
inline runtime::Task<Result<std::optional<std::string>>> executable_at(std::string path) {
  co_return std::optional<std::string>(std::move(path));
}
inline runtime::Task<bool> acceleration(bool on) { co_return on; }

}  // namespace quenlo::features::mf::test
