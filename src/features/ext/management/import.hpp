#pragma once
// Installing an extension that does not come with the program, from an import
// manifest in an HTTPS URL or a local file: the manifest and the code are
// read, the code's trust decided, the module loaded, name conflicts checked
// and the extension tried on a sample input before it is stored, linked to
// its publisher and preferred for its media type. Each check that stops the
// import ends it with a named result; some the user may accept, and the next
// try then passes them (`bypass`).
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/ext/management/trust.hpp"
#include "features/ext/management/validator.hpp"
#include "features/ext/publishing/publishing.hpp"
#include "features/ext/storage/fwd.hpp"
#include "features/ext/storage_publishers/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::management::ext_import {

using validator::ExampleExecution;

namespace result {
struct Success {
  bool operator==(const Success&) const = default;
};
struct Conflict {
  bool operator==(const Conflict&) const = default;
};
struct ReservedConflict {
  std::string conflict_key = "name";
  bool operator==(const ReservedConflict&) const = default;
};
struct RegistryTrustFailed {
  bool operator==(const RegistryTrustFailed&) const = default;
};
struct SourceVerificationFailed {
  bool operator==(const SourceVerificationFailed&) const = default;
};
struct InvalidSignature {
  bool operator==(const InvalidSignature&) const = default;
};
struct ValidationWarning {
  std::string details;
  std::vector<ExampleExecution> examples;
  bool show_disclaimer = false;
  bool operator==(const ValidationWarning&) const = default;
};
struct CommandWarning {
  std::vector<ExampleExecution> examples;
  bool show_disclaimer = true;
  bool operator==(const CommandWarning&) const = default;
};
struct ValidationError {
  std::string details;
  bool operator==(const ValidationError&) const = default;
};
struct Failure {
  std::string details;  // the error's full text
  bool operator==(const Failure&) const = default;
};

template <class = void>
auto describe(codec::of<Success>) { return codec::record<Success>("Success"); }
template <class = void>
auto describe(codec::of<Conflict>) { return codec::record<Conflict>("Conflict"); }
template <class = void>
auto describe(codec::of<ReservedConflict>) {
  return codec::record("ReservedConflict", codec::field("conflict_key", &ReservedConflict::conflict_key));
}
template <class = void>
auto describe(codec::of<RegistryTrustFailed>) { return codec::record<RegistryTrustFailed>("RegistryTrustFailed"); }
template <class = void>
auto describe(codec::of<SourceVerificationFailed>) {
  return codec::record<SourceVerificationFailed>("SourceVerificationFailed");
}
template <class = void>
auto describe(codec::of<InvalidSignature>) { return codec::record<InvalidSignature>("InvalidSignature"); }
template <class = void>
auto describe(codec::of<ValidationWarning>) {
  using W = ValidationWarning;
  return codec::record("ValidationWarning", codec::field("details", &W::details), codec::field("examples", &W::examples),
                       codec::field("show_disclaimer", &W::show_disclaimer));
}
template <class = void>
auto describe(codec::of<CommandWarning>) {
  using W = CommandWarning;
  return codec::record("CommandWarning", codec::field("examples", &W::examples),
                       codec::field("show_disclaimer", &W::show_disclaimer));
}
template <class = void>
auto describe(codec::of<ValidationError>) {
  return codec::record("ValidationError", codec::field("details", &ValidationError::details));
}
template <class = void>
auto describe(codec::of<Failure>) { return codec::record("Failure", codec::field("details", &Failure::details)); }
}  // namespace result

using ImportExtensionResult =
    std::variant<result::Success, result::Conflict, result::ReservedConflict, result::RegistryTrustFailed,
                 result::SourceVerificationFailed, result::InvalidSignature, result::ValidationWarning,
                 result::CommandWarning, result::ValidationError, result::Failure>;
namespace result {
template <class = void>
auto describe(codec::of<ImportExtensionResult>) {
  return codec::tagged("status", "ImportExtensionResult", codec::variant<Success>("success"),
                       codec::variant<Conflict>("conflict"), codec::variant<ReservedConflict>("reserved_conflict"),
                       codec::variant<RegistryTrustFailed>("registry_trust_failed"),
                       codec::variant<SourceVerificationFailed>("source_verification_failed"),
                       codec::variant<InvalidSignature>("invalid_signature"),
                       codec::variant<ValidationWarning>("validation_warning"),
                       codec::variant<CommandWarning>("command_warning"),
                       codec::variant<ValidationError>("validation_error"), codec::variant<Failure>("failure"));
}
}  // namespace result

// The code whose commands an import has shown the user, by source and by the
// SHA-256 of the code text. The user's acceptance of a command or validation
// warning holds for that very code only: the next call fetches again, and
// code that differs from what was shown gets a warning of its own before any
// of its processes runs or it is installed. Only digests are kept, of the
// newest kMaxEntries warnings and for kLifetime each.
class ShownCode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::chrono::hours kLifetime{1};

  void remember(std::string_view source, std::string_view code, Clock::time_point now = Clock::now());
  bool was_shown(std::string_view source, std::string_view code, Clock::time_point now = Clock::now()) const;

 private:
  struct Entry {
    std::string source_digest;
    std::string code_digest;
    Clock::time_point shown_at;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
};

// What the import works with.
struct Importer {
  shell::App* app = nullptr;
  std::shared_ptr<const storage::Storage> extensions;
  std::shared_ptr<const storage_publishers::Storage> publishers;
  std::shared_ptr<const usersettings::storage::Storage> user_settings;
  trust::RegistrySource registry;
  // One per application, shared by its imports.
  std::shared_ptr<ShownCode> shown = std::make_shared<ShownCode>();
  // Each JavaScript call of the import, the module's loading included.
  std::chrono::milliseconds js_deadline = std::chrono::seconds(10);
};
// Over the application's stores and configuration. Test builds may shorten
// the JavaScript deadline through QUENLO_TEST_IMPORT_JS_DEADLINE_MS.
Importer importer(shell::App& app, std::shared_ptr<const storage::Storage> extensions,
                  std::shared_ptr<const storage_publishers::Storage> publishers,
                  std::shared_ptr<const usersettings::storage::Storage> user_settings,
                  const corvane::config::models::QuenloConfig& config);

// "url" for http(s), "file" for "file://" or "/", else "inline".
std::string_view source_type(std::string_view source);

// The largest local manifest read.
inline constexpr std::uint64_t kMaxManifestFileBytes = 16u * 1024 * 1024;

// Any result but Failure, or the error that failed the import.
runtime::Task<Result<ImportExtensionResult>> import_extensions(Importer importer, std::string source,
                                                               std::set<publishing::ImportIssueKind> bypass);

// Reports an issue that ended the import early as an error event whose
// message is the issue id, with the payload. Never fails.
void report_import_issue(const shell::App& app, std::string_view id, nlohmann::json payload);

}  // namespace quenlo::features::ext::management::ext_import
