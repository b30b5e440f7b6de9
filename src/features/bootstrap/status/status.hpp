#pragma once
// What the web UI learns of the start-up preparation: the status as a whole
// and the per-item statuses it carries. Every form is a JSON object tagged by
// "type"; a status's text has its members sorted at every level, so equal
// contents always give equal texts.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "error/error.hpp"

namespace quenlo::features::bootstrap {

// The outcome of one critical feature.
struct BootstrapResult {
  enum class Type { Success, Skipped, Error };
  Type type = Type::Success;
  std::string message;  // Error only
  std::string details;  // Error only

  static BootstrapResult success() { return {}; }
  static BootstrapResult skipped() { return {.type = Type::Skipped, .message = {}, .details = {}}; }
  static BootstrapResult error(std::string message, std::string details) {
    return {.type = Type::Error, .message = std::move(message), .details = std::move(details)};
  }
  bool is_error() const { return type == Type::Error; }
  bool operator==(const BootstrapResult&) const = default;
};

// One dependency's validation.
struct ValidationStatus {
  enum class Type { Queued, Validating, Success, Error };
  Type type = Type::Queued;
  std::string message;  // Error only
  std::string details;  // Error only
  bool operator==(const ValidationStatus&) const = default;
};

// One dependency's download.
struct DownloaderStatus {
  enum class Type { Queued, Start, Progress, Success, Error };
  Type type = Type::Queued;
  float percentage = 0;  // Progress only
  std::string message;   // Error only
  std::string details;   // Error only
  bool operator==(const DownloaderStatus&) const = default;
};

using BootstrapResults = std::map<std::string, BootstrapResult>;
using ValidationStatuses = std::map<std::string, ValidationStatus>;
using DownloaderStatuses = std::map<std::string, DownloaderStatus>;

namespace status {
struct ValidationCritical {
  bool operator==(const ValidationCritical&) const = default;
};
struct ValidationCriticalError {
  std::string message;
  BootstrapResults statuses;
  bool operator==(const ValidationCriticalError&) const = default;
};
struct DepsValidation {
  bool is_after_downloading = false;
  ValidationStatuses statuses;
  bool operator==(const DepsValidation&) const = default;
};
struct DepsValidationError {
  bool is_after_downloading = false;
  std::string message;
  ValidationStatuses statuses;
  bool operator==(const DepsValidationError&) const = default;
};
struct DepsDownloading {
  DownloaderStatuses statuses;
  bool operator==(const DepsDownloading&) const = default;
};
struct DepsDownloadingError {
  std::string message;
  DownloaderStatuses statuses;
  bool operator==(const DepsDownloadingError&) const = default;
};
struct Success {
  bool operator==(const Success&) const = default;
};
}  // namespace status

// The bootstrap as a whole, in the order a run passes through its kinds.
using Status = std::variant<status::ValidationCritical, status::ValidationCriticalError, status::DepsValidation,
                            status::DepsValidationError, status::DepsDownloading, status::DepsDownloadingError,
                            status::Success>;

nlohmann::json to_json_value(const BootstrapResult& result);
nlohmann::json to_json_value(const ValidationStatus& status);
nlohmann::json to_json_value(const DownloaderStatus& status);
nlohmann::json to_json_value(const BootstrapResults& results);
nlohmann::json to_json_value(const Status& status);

// Compact text, members sorted by name; fails with
// "bootstrapper-emit-state-to-frontend-json-string" for text that is not UTF-8.
Result<std::string> to_json_text(const Status& status);

// The "type" of a status ("VALIDATION_CRITICAL", ...).
const char* type_name(const Status& status);

}  // namespace quenlo::features::bootstrap
