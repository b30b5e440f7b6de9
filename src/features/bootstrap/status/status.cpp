/*
 * Builds the JSON that the web UI reads from the statuses. Small helpers give the tagged object,
 * the error form and the map form; the per-item overloads choose among them, and the overload for
 * a whole Status adds the members of the alternative it holds. to_json_text() is the last step: it
 * dumps that value and turns a JSON exception into an error result.
 */
#include "features/bootstrap/status/status.hpp"

#include <nlohmann/json.hpp>

namespace quenlo::features::bootstrap {
namespace {

using nlohmann::json;

// The inner braces form one name and value pair, so the list becomes an object with a "type"
// member rather than an array.
json tagged(const char* type) { return json{{"type", type}}; }

// Both texts are written even when empty, so an "ERROR" object has the same members each time.
json error_form(const std::string& message, const std::string& details) {
  json out = tagged("ERROR");
  out["message"] = message;
  out["details"] = details;
  return out;
}

// Serves all three status maps, as the value's type selects the to_json_value overload. Starting
// from json::object() makes an empty map come out as {}, where a default json would be null.
template <class Map>
json map_form(const Map& map) {
  json out = json::object();
  for (const auto& [name, value] : map) out[name] = to_json_value(value);
  return out;
}

}  // namespace

json to_json_value(const BootstrapResult& result) {
  switch (result.type) {
    case BootstrapResult::Type::Success: return tagged("SUCCESS");
    case BootstrapResult::Type::Skipped: return tagged("SKIPPED");
    case BootstrapResult::Type::Error: return error_form(result.message, result.details);
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator is not handled.
  return tagged("SUCCESS");
}

json to_json_value(const ValidationStatus& status) {
  switch (status.type) {
    case ValidationStatus::Type::Queued: return tagged("QUEUED");
    case ValidationStatus::Type::Validating: return tagged("VALIDATING");
    case ValidationStatus::Type::Success: return tagged("SUCCESS");
    case ValidationStatus::Type::Error: return error_form(status.message, status.details);
  }
  return tagged("QUEUED");
}

json to_json_value(const DownloaderStatus& status) {
  switch (status.type) {
    case DownloaderStatus::Type::Queued: return tagged("QUEUED");
    case DownloaderStatus::Type::Start: return tagged("START");
    // Widening keeps the float's exact value, not its short decimal form: 42.5 stays 42.5, but
    // 0.1f is written as 0.10000000149011612.
    case DownloaderStatus::Type::Progress: {
      json out = tagged("PROGRESS");
      // The 64-bit widening; the writer turns a value that is not finite into null.
      out["percentage"] = static_cast<double>(status.percentage);
      return out;
    }
    case DownloaderStatus::Type::Success: return tagged("SUCCESS");
    case DownloaderStatus::Type::Error: return error_form(status.message, status.details);
  }
  return tagged("QUEUED");
}

json to_json_value(const BootstrapResults& results) { return map_form(results); }

// The tag comes from type_name(), the other members from the visitor. ValidationCritical and
// Success match no branch and stay a bare tag. A new alternative with members needs a branch of
// its own, or the output lacks them without a compile error.
json to_json_value(const Status& status) {
  json out = tagged(type_name(status));
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // S is the alternative's bare type. decltype(s) is a const reference, which would match
        // none of these tests.
        if constexpr (std::is_same_v<S, status::ValidationCriticalError>) {
          out["message"] = s.message;
          out["statuses"] = map_form(s.statuses);
        } else if constexpr (std::is_same_v<S, status::DepsValidation>) {
          out["isAfterDownloading"] = s.is_after_downloading;
          out["statuses"] = map_form(s.statuses);
        } else if constexpr (std::is_same_v<S, status::DepsValidationError>) {
          out["isAfterDownloading"] = s.is_after_downloading;
          out["message"] = s.message;
          out["statuses"] = map_form(s.statuses);
        } else if constexpr (std::is_same_v<S, status::DepsDownloading>) {
          out["statuses"] = map_form(s.statuses);
        } else if constexpr (std::is_same_v<S, status::DepsDownloadingError>) {
          out["message"] = s.message;
          out["statuses"] = map_form(s.statuses);
        }
      },
      status);
  return out;
}

Result<std::string> to_json_text(const Status& status) {
  try {
    // nlohmann's objects keep their members in byte order of the names.
    return to_json_value(status).dump();
  } catch (const json::exception& e) {
    return fail(Error::msg(e.what()).context("bootstrapper-emit-state-to-frontend-json-string"));
  }
}

// The names are indexed by the alternative's position, so they must keep the order and number of
// Status's alternatives. A DepsValidation has index 2 and gives "DEPS_VALIDATION"; an alternative
// inserted before it without a name here would shift that and each later tag.
const char* type_name(const Status& status) {
  static constexpr const char* kNames[] = {"VALIDATION_CRITICAL", "VALIDATION_CRITICAL_ERROR", "DEPS_VALIDATION",
                                           "DEPS_VALIDATION_ERROR", "DEPS_DOWNLOADING", "DEPS_DOWNLOADING_ERROR",
                                           "SUCCESS"};
  return kNames[status.index()];
}

}  // namespace quenlo::features::bootstrap
