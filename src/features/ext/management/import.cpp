/*
 * Takes an extension from a manifest source to a stored record, in one pass through
 * import_extensions. Text is read, parsed and its code fetched; a trust outcome then decides which
 * later steps need the user's acceptance. Named stops go through Report, which sends an event and
 * hands back the result, while plain errors leave through the CO_TRY macros without one. A warning
 * takes two calls: the first records digests of source and code in ShownCode, and the second
 * passes only if the bypass set and those digests both match. Writing to the stores starts only
 * after these checks, in install.
 */
#include "features/ext/management/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/config/models.hpp"
#include "corvane/js/watchdog.hpp"
#include "features/analytics/tracker.hpp"
#include "features/ext/management/management.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "runtime/runtime.hpp"
#include "security/digest.hpp"
#include "service/http/http.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::ext::management::ext_import {

namespace {

using publishing::ImportIssueKind;
using storage_publishers::VerificationStatus;
using trust::NotVerifiedReason;

// The whole file, when it is a regular file of at most kMaxManifestFileBytes
// in UTF-8. Opened without blocking, so a FIFO cannot hold the import.
Result<std::string> read_local_file(const std::string& path) {
  // The path is checked before anything is opened, so a refused path never reaches the file system
  // calls below.
  TRY(utils::check_system_path(path));
  // O_CLOEXEC keeps the descriptor out of programs the process starts, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  // Closes the descriptor on every return below, including the error returns inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The open descriptor is examined, not the path, so type and size belong to the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Refuses a large file before reading any of it. A file of exactly 16,777,216 bytes still
  // passes, because only a greater size fails.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestFileBytes)
    return fail("larger than " + std::to_string(kMaxManifestFileBytes) + " bytes");
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt read before any data arrives. That is no failure, so the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxManifestFileBytes)
      return fail("larger than " + std::to_string(kMaxManifestFileBytes) + " bytes");
  }
  // The test runs on the complete text, since a multi-byte character may be split between two
  // reads of the buffer.
  if (const auto bad = utils::utf8_error(text)) return fail(bad->describe());
  return text;
}

// Picks the reader by prefix: plain HTTP is refused, HTTPS is fetched, and whatever remains is
// taken as a local path. The prefixes are compared case-sensitively.
runtime::Task<Result<std::string>> read_manifest_text(std::string source) {
  if (source.starts_with("http://")) co_return fail("ext-import-insecure-url source=" + source);
  if (source.starts_with("https://")) {
    service::http::Options options;
    co_return co_await service::http::get_text(source, std::move(options));
  }
  // The lambda holds its own copy of the source, so the work handed to spawn_blocking does not
  // refer to this coroutine's parameter. Opening and reading a file can block, hence the
  // hand-over.
  auto read = [source] { return with_context(read_local_file(source), "ext-import-read-file path=" + source); };
  co_return co_await runtime::spawn_blocking(std::move(read));
}

// Inline code is moved out of the argument and returned without any request. Otherwise the variant
// must hold a Url, as std::get throws on another alternative.
runtime::Task<Result<std::string>> read_code(publishing::ManifestCode code) {
  if (auto* inline_code = std::get_if<publishing::manifest_code::Code>(&code)) co_return std::move(inline_code->code);
  const std::string url = std::get<publishing::manifest_code::Url>(code).code_url;
  service::http::Options options;
  CO_TRY_CTX(std::string bytes, co_await service::http::get_text(url, std::move(options)),
             "ext-import-read-code url=" + url);
  // The check is made on the fetched bytes as a whole, and the error carries the URL so that a
  // failing code address can be told from a failing manifest.
  if (const auto bad = utils::utf8_error(bytes))
    co_return std::unexpected(Error::msg(bad->describe()).context("ext-import-code-utf8 url=" + url));
  co_return bytes;
}

bool accepted(const std::set<ImportIssueKind>& bypass, ImportIssueKind kind) { return bypass.contains(kind); }

// What an early end of the import reports, built up as the import learns more.
struct Report {
  // Not owned. The application must outlive the report, and stop dereferences the pointer without
  // a test.
  const shell::App* app = nullptr;
  nlohmann::json payload;

  // Works on a copy of the payload, so the extra fields go out with this one event and do not stay
  // in the report. An extra field replaces a payload field of the same key. The outcome converts
  // to the result variant on return.
  template <class R>
  ImportExtensionResult stop(std::string_view id, R outcome, nlohmann::json extra = nlohmann::json::object()) const {
    nlohmann::json sent = payload;
    for (auto& [key, value] : extra.items()) sent[key] = value;
    report_import_issue(*app, id, std::move(sent));
    return outcome;
  }
};

// The local publisher of an extension imported without one.
publishing::Publisher local_publisher() { return {"local", "Local file", "http://127.0.0.1", ""}; }

// Installs the record: a replaced extension goes first, then the publisher's
// link is made and the record stored; a failed store takes the link back.
runtime::Task<Result<void>> install(const Importer& importer, storage::Extension record,
                                    publishing::Publisher publisher, VerificationStatus status, bool replace) {
  // Copied first, because the record is moved into upsert while the name is still needed to take
  // the link back.
  const std::string name = record.name;
  if (replace) {
    // Any failed lookup counts as nothing to replace, so remove is called only for an extension
    // that was found. A failed remove ends the installation before the link is touched.
    Result<storage::Extension> installed = co_await importer.extensions->get(name);
    ignore_error(installed, "only an extension found under the name is replaced");
    if (installed) CO_TRY_VOID(co_await importer.extensions->remove(name));
  }
  // Linking comes before storing, so a failed link returns with the new record not yet stored.
  CO_TRY_VOID(co_await importer.publishers->link_extension(name, std::move(publisher), status));
  Result<void> stored = co_await importer.extensions->upsert(std::move(record));
  if (stored) co_return stored;
  // A failed clean-up is what is reported; the store's error is dropped.
  CO_TRY_VOID_CTX(co_await importer.publishers->remove_extension(name), "cli-extensions-store-import-cleanup-error");
  co_return stored;
}

}  // namespace

// An entry for the same pair is dropped and added again at the back, which renews its time and
// keeps the deque oldest first. Code shown at minute 0 and again at minute 50 therefore counts
// until minute 110. With 64 other entries present, the new one makes 65 and the front one is
// dropped.
void ShownCode::remember(std::string_view source, std::string_view code, Clock::time_point now) {
  // Hashing happens before the lock is taken, so other imports do not wait for it.
  Entry entry{security::sha256_hex(source), security::sha256_hex(code), now};
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) {
    return e.source_digest == entry.source_digest && e.code_digest == entry.code_digest;
  });
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

// Both digests must match, so the same code under another source does not count. The age must be
// below kLifetime: an entry exactly one hour old no longer counts, though it stays in the deque
// until it is pushed out or renewed.
bool ShownCode::was_shown(std::string_view source, std::string_view code, Clock::time_point now) const {
  const std::string source_digest = security::sha256_hex(source);
  const std::string code_digest = security::sha256_hex(code);
  const std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.source_digest == source_digest && e.code_digest == code_digest && now - e.shown_at < kLifetime;
  });
}

Importer importer(shell::App& app, std::shared_ptr<const storage::Storage> extensions,
                  std::shared_ptr<const storage_publishers::Storage> publishers,
                  std::shared_ptr<const usersettings::storage::Storage> user_settings,
                  const corvane::config::models::QuenloConfig& config) {
  Importer out{.app = &app,
               .extensions = std::move(extensions),
               .publishers = std::move(publishers),
               .user_settings = std::move(user_settings),
               .registry = {.registry_url = config.cli_extensions.publishing_registry_url,
                            .signature_url = config.cli_extensions.publishing_registry_signature_url,
                            .public_key_pem = config.remote_configs_signing_public_key,
                            .options = {}},
               .js_deadline = std::chrono::seconds(10)};
  // The first import registers it; a registration that loses a race is dropped.
  app.manage(std::make_shared<ShownCode>());
  // Replaces the private ShownCode each Importer starts with by the application's own. Without
  // this, a second call would not find what the first one showed, and accepted warnings would come
  // back each time.
  out.shown = app.state().get<ShownCode>();
#ifdef QUENLO_TEST_BUILD
  // An unset or empty variable keeps the ten seconds; a value of 250 gives 250 milliseconds.
  if (const char* ms = std::getenv("QUENLO_TEST_IMPORT_JS_DEADLINE_MS"); ms != nullptr && *ms != '\0')
    out.js_deadline = std::chrono::milliseconds(std::strtoull(ms, nullptr, 10));
#endif
  return out;
}

// Only labels the report and does not choose the reader. A plain HTTP source is "url" here, yet
// read_manifest_text refuses it.
std::string_view source_type(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://")) return "url";
  if (source.starts_with("file://") || source.starts_with("/")) return "file";
  return "inline";
}

void report_import_issue(const shell::App& app, std::string_view id, nlohmann::json payload) {
  const Error issue = Error::msg(std::string(id));
  analytics::tracker::track(app, analytics::events::Event::non_fatal_error_with_payload(id, issue, std::move(payload)));
}

// The bypass set names the issues the user accepts for this call. Nothing read or decided is
// carried over from an earlier call except the digests in ShownCode, so each call fetches and
// checks again.
runtime::Task<Result<ImportExtensionResult>> import_extensions(Importer importer, std::string source,
                                                               std::set<ImportIssueKind> bypass) {
  Report report{importer.app, nlohmann::json::object()};
  report.payload["source_type"] = std::string(source_type(source));
  report.payload["has_source"] = !source.empty();

  CO_TRY_CTX(std::string text, co_await read_manifest_text(source), "ext-import-read-manifest source=" + source);
  CO_TRY_CTX(publishing::ImportManifest manifest, publishing::read_manifest(text), "ext-import-parse-manifest-json");
  // Must be read before the next step moves the code out of the manifest.
  const bool from_url = std::holds_alternative<publishing::manifest_code::Url>(manifest.extension.code);
  CO_TRY(std::string code, co_await read_code(std::move(manifest.extension.code)));

  std::optional<publishing::Publisher> named_publisher = manifest.publisher;
  std::optional<std::string> code_signature = manifest.extension.codeSignature;
  trust::RegistrySource registry = importer.registry;
  // The trust check consumes its arguments, so it gets copies: the code is still to be loaded, and
  // the manifest's publisher is read again below.
  std::string trusted_code = code;
  CO_TRY(trust::TrustOutcome trusted,
         co_await trust::check_code_trust(std::move(trusted_code), std::move(named_publisher),
                                          std::move(code_signature), std::move(registry)));

  publishing::Publisher publisher;
  // A manifest without a publisher goes on only when a signature failure is accepted, and is then
  // filed under the local one.
  if (manifest.publisher) {
    publisher = *manifest.publisher;
  } else if (accepted(bypass, ImportIssueKind::SignatureFailure)) {
    publisher = local_publisher();
  } else {
    co_return report.stop("ext-import-extension-signature-failed", result::SourceVerificationFailed{});
  }
  report.payload["has_publisher_id"] = !publisher.id.empty();

  // Holds unless the outcome is NotVerified. It later sets the stored status, the disclaimer and
  // whether commands may run at once.
  bool verified = true;
  if (const auto* not_verified = std::get_if<trust::outcome::NotVerified>(&trusted)) {
    verified = false;
    switch (not_verified->reason) {
      // A missing publisher and a missing signature are one issue to the user, so one acceptance
      // covers both.
      case NotVerifiedReason::NoPublisher:
      case NotVerifiedReason::NoCodeSignature:
        if (!accepted(bypass, ImportIssueKind::SignatureFailure))
          co_return report.stop("ext-import-extension-signature-failed", result::SourceVerificationFailed{});
        break;
      case NotVerifiedReason::NotInRegistry:
        if (!accepted(bypass, ImportIssueKind::ValidationFailure))
          co_return report.stop("ext-import-extension-signature-validation-failed", result::RegistryTrustFailed{});
        break;
      // The bypass set is not consulted here: a signature that is present but wrong always ends
      // the import.
      case NotVerifiedReason::BadSignature:
        co_return report.stop("ext-import-extension-signature-invalid", result::InvalidSignature{});
    }
  }

  // One watchdog is shared by the module loading and the guard around it, so both work with the
  // same deadline.
  auto watchdog = std::make_shared<corvane::js::Watchdog>(importer.js_deadline);
  // Follows the form of the code, not of the manifest: inline code is marked LocalFile even when
  // its manifest was fetched.
  const std::optional<storage::ImportSource> import_source =
      from_url ? storage::ImportSource::Url : storage::ImportSource::LocalFile;
  runtime::Task<Result<storage::Extension>> loading = importer.extensions->load_module(
      std::move(code), "imported_extension", storage::ExtensionKind::External, import_source, watchdog);
  CO_TRY(storage::Extension record, co_await watchdog->guard(std::move(loading)));
  report.payload["has_extension_name"] = !record.name.empty();

  // The name is known only once the module is loaded, so this comparison cannot be made with the
  // trust check above.
  if (const auto* entry = std::get_if<trust::outcome::TrustedEntry>(&trusted))
    if (entry->extension_name != record.name && !accepted(bypass, ImportIssueKind::ValidationFailure))
      co_return report.stop("ext-import-extension-registry-name-mismatch", result::RegistryTrustFailed{});

  CO_TRY(auto installed, co_await importer.extensions->get_all());
  // Runs before the Conflict acceptance is looked at, so a predefined extension is not replaced
  // through an import. The record's own name is compared, not the map key.
  for (const auto& [key, other] : installed)
    if (other.kind == storage::ExtensionKind::EmbeddedPredefined && other.name == record.name)
      co_return report.stop("ext-import-extension-predefined-conflict", result::ReservedConflict{},
                            {{"conflict_key", "name"}, {"has_conflicting_extension_name", !other.name.empty()}});

  const bool replace = accepted(bypass, ImportIssueKind::Conflict);
  // With replacement accepted the lookup is left to install, which removes the old extension.
  if (!replace) {
    Result<storage::Extension> same_name = co_await importer.extensions->get(record.name);
    ignore_error(same_name, "only an extension found under the name conflicts");
    if (same_name) co_return report.stop("ext-import-extension-conflict", result::Conflict{});
  }

  // A warning the user accepted holds for the code it showed: the record's
  // code, which is what is tried and stored below. Other code under this
  // source is warned about as on a first call.
  const bool shown = importer.shown->was_shown(source, record.codeJs);
  const bool warning_accepted = shown && accepted(bypass, ImportIssueKind::ValidationWarning);
  // Code nobody verified runs no process before the user has seen its commands.
  const bool commands_seen = verified || (shown && accepted(bypass, ImportIssueKind::CommandWarning));
  validator::Options options = validator::default_options(commands_seen);
  options.js_deadline = importer.js_deadline;
  // The validator consumes a copy; the record itself is what gets remembered and installed.
  storage::Extension tried = record;
  validator::ValidationOutcome validation =
      co_await validator::validate_extension(*importer.app, std::move(tried), std::move(options));
  if (auto* error = std::get_if<validator::outcome::Error>(&validation)) {
    // Taken before the details are moved into the result, after which their emptiness would say
    // nothing.
    const bool has_details = !error->details.empty();
    co_return report.stop("ext-import-extension-validation-error", result::ValidationError{std::move(error->details)},
                          {{"has_details", has_details}});
  }
  if (auto* warning = std::get_if<validator::outcome::Warning>(&validation)) {
    if (!warning_accepted) {
      const bool has_details = !warning->details.empty();
      result::ValidationWarning stopped{std::move(warning->details), std::move(warning->examples), !verified};
      // Stores the same text that was_shown compares, record.codeJs. Both places must use the same
      // field, or an acceptance would never match.
      importer.shown->remember(source, record.codeJs);
      co_return report.stop("ext-import-extension-validation-warning", std::move(stopped),
                            {{"has_details", has_details}});
    }
  } else if (!commands_seen) {
    auto& valid = std::get<validator::outcome::Valid>(validation);
    result::CommandWarning stopped{std::move(valid.examples), true};
    importer.shown->remember(source, record.codeJs);
    co_return report.stop("ext-import-extension-command-warning", std::move(stopped));
  }

  // Copied before install consumes the record, since the preference set afterwards needs both
  // values.
  const std::string name = record.name;
  const mf::MediaType media_type = record.supportedMediaType;
  const VerificationStatus status = verified ? VerificationStatus::Verified : VerificationStatus::Unknown;
  CO_TRY_VOID(co_await install(importer, std::move(record), std::move(publisher), status, replace));
  CO_TRY_VOID(co_await set_preferred_extension(name, media_type, *importer.user_settings));
  co_return result::Success{};
}

}  // namespace quenlo::features::ext::management::ext_import
