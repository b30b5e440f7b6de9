/*
 * Serves the dependency screen with three coroutines: two copy fields of the provider's answers
 * into response structs, and the third runs a whole reinstall. The reinstall claims the
 * downloader, emits Started, then deletes, validates, downloads and validates again, and ends with
 * a Success or an Error event. An Operation carries the downloader, the id and the optional name
 * through these steps, so their events share the same labels. During validation and download a
 * forwarder task turns channel snapshots into events; it is joined before the next step, which
 * keeps the events in order.
 */
#include "features/deps/commands.hpp"

#include <nlohmann/json.hpp>

#include "corvane/path.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::deps::commands {

runtime::Task<Result<std::vector<DependencyListItem>>> get_dependencies(std::shared_ptr<provider::Provider> provider) {
  CO_TRY(std::vector<provider::ExecutableDependency> all, co_await provider->config());
  std::vector<DependencyListItem> items;
  items.reserve(all.size());
  // `all` belongs to this call, so its strings can be moved out. An empty config gives an empty
  // list here, while select treats it as an error.
  for (auto& d : all) items.push_back({.name = std::move(d.name), .description = std::move(d.description)});
  co_return items;
}

runtime::Task<Result<DependencyLicencesMarkdownResponse>> get_dependency_licences_markdown(
    std::string dependency_name, std::shared_ptr<provider::Provider> provider) {
  CO_TRY(provider::LicencesMarkdown licences, co_await provider->licences(std::move(dependency_name)));
  co_return DependencyLicencesMarkdownResponse{.title = std::move(licences.title),
                                               .markdown = std::move(licences.markdown),
                                               .checksum_mismatch_warning = licences.checksum_mismatch_warning};
}

}  // namespace quenlo::features::deps::commands

namespace quenlo::features::deps::commands {
namespace {

using downloader::ReinstallStatus;
using Kind = ReinstallStatus::Type;

// What the steps of one reinstall have in common. The downloader is borrowed: the shared_ptr in
// the frame of reinstall_dependencies keeps it alive while the steps run.
struct Operation {
  downloader::Downloader* downloader;
  std::string id;
  std::optional<std::string> name;

  // A status with the labels filled in and the rest empty; callers add what their kind needs, such
  // as `downloading` or `message`.
  ReinstallStatus status(Kind kind) const {
    return {.type = kind,
            .operation_id = id,
            .dependency_name = name,
            .is_after_downloading = false,
            .validation = {},
            .downloading = {},
            .message = {},
            .details = {}};
  }
  void emit(const ReinstallStatus& status) const { downloader::emit_reinstall_status(downloader->app(), status); }
};

// Debug rendering: {"ffmpeg": Success, "gs": Error { message: "…", details: "…" }}.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes, backslashes and newlines are escaped so that a message cannot end its own quoted
    // text early: a"b becomes "a\"b".
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

std::string debug_rendering(const provider::ValidationStatuses& statuses) {
  using V = provider::ValidationStatus::Type;
  std::string out = "{";
  for (const auto& [name, status] : statuses) {
    // The text starts as a lone brace of size 1, so a larger size means an entry is already there
    // and a comma is due.
    if (out.size() > 1) out += ", ";
    out += quoted(name) + ": ";
    switch (status.type) {
      case V::Queued: out += "Queued"; break;
      case V::Validating: out += "Validating"; break;
      case V::Success: out += "Success"; break;
      case V::Error:
        out += "Error { message: " + quoted(status.message) + ", details: " + quoted(status.details) + " }";
        break;
    }
  }
  return out + "}";
}

// Queued and Validating count as not valid, just like Error. An empty map counts as valid; select
// rules that out by failing when it has nothing to choose.
bool all_valid(const provider::ValidationStatuses& statuses) {
  for (const auto& [name, status] : statuses)
    if (status.type != provider::ValidationStatus::Type::Success) return false;
  return true;
}

// The dependencies to reinstall: the first entry with exactly this name, or, without a name, the
// whole config with repeated names dropped. A successful answer holds at least one entry.
runtime::Task<Result<std::vector<provider::ExecutableDependency>>> select(const provider::Provider& provider,
                                                                          std::optional<std::string> name) {
  CO_TRY(std::vector<provider::ExecutableDependency> all, co_await provider.config());
  std::vector<provider::ExecutableDependency> chosen;
  if (name) {
    for (auto& d : all)
      if (d.name == *name) {
        chosen.push_back(std::move(d));
        break;
      }
    if (chosen.empty()) co_return fail("deps-reinstall-dependency-not-found name=" + *name);
    co_return chosen;
  }
  if (all.empty()) co_return fail("deps-reinstall-no-dependencies");
  // Each name once, at its first entry, as the lookups take it.
  for (auto& d : all) {
    bool seen = false;
    // Config order is kept: gs, ffmpeg, gs gives gs, ffmpeg. The name is compared before `d` is
    // moved, so the moved-from entry is not read again.
    for (const auto& c : chosen) seen = seen || c.name == d.name;
    if (!seen) chosen.push_back(std::move(d));
  }
  co_return chosen;
}

// One validation phase, its snapshots forwarded; the forwarder has emitted
// everything by the time this answers.
runtime::Task<provider::ValidationStatuses> validate_phase(const Operation& op,
                                                           std::vector<provider::ExecutableDependency> chosen,
                                                           bool after) {
  // The forwarder returns once the channel has closed, so the sender is moved into validate_all
  // and no copy is kept here; a copy would leave join_next waiting.
  auto [sender, receiver] = runtime::channel<provider::ValidationStatuses>(1);
  runtime::JoinSet<void> forwarder;
  forwarder.spawn(downloader::forward_reinstall_validation(op.downloader->app(), op.id, op.name, after,
                                                           std::move(receiver)));
  provider::ValidationStatuses statuses =
      co_await op.downloader->provider().validate_all(std::move(chosen), std::move(sender));
  std::optional<Result<void>> ended = co_await forwarder.join_next();
  if (ended) ignore_error(*ended, "a forwarder that threw went to the panic hook");
  co_return statuses;
}

// Runs the reinstall up to its first failure, which is returned with the failing step as context.
// Started, Success and Error are left to the caller. `op` is held by reference, so it has to
// outlive this coroutine.
runtime::Task<Result<void>> reinstall_steps(const Operation& op) {
  const provider::Provider& provider = op.downloader->provider();
  CO_TRY_CTX(std::vector<provider::ExecutableDependency> chosen, co_await select(provider, op.name),
             "deps-reinstall-config");

  CO_TRY_CTX(const std::string directory, provider.dependencies_directory(), "deps-reinstall-dependencies-directory");
  auto exists_job = [directory] { return corvane::path::blocking::exists(directory); };
  CO_TRY_CTX(const bool present, co_await runtime::spawn_blocking(std::move(exists_job)),
             "deps-reinstall-dependencies-directory-exists");
  if (!present) {
    auto create_job = [directory] { return corvane::path::blocking::create_dir_all(directory); };
    CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(create_job)),
                    "deps-reinstall-dependencies-directory-create");
  }

  // Deleting comes before validation because force_download_all skips a dependency whose status in
  // `before` is Success. A failure ends the loop, with the directories before it already deleted.
  for (const auto& d : chosen)
    CO_TRY_VOID_CTX(co_await provider.delete_dependency_directory(d), "deps-reinstall-delete-dependency name=" + d.name);

  provider::ValidationStatuses before = co_await validate_phase(op, chosen, false);

  // The forwarder is spawned before the download starts: the channel has room for one snapshot,
  // and the status board waits on its sends.
  auto [sender, receiver] = runtime::channel<downloader::DownloaderStatuses>(1);
  runtime::JoinSet<void> forwarder;
  forwarder.spawn(downloader::forward_reinstall_download(op.downloader->app(), op.id, op.name, std::move(receiver)));
  // The result is unwrapped only after the forwarder is joined, so that on a failure too the
  // remaining snapshots go out before the Error event.
  Result<downloader::DownloaderStatuses> downloaded =
      co_await op.downloader->force_download_all(chosen, std::move(before), std::move(sender));
  std::optional<Result<void>> ended = co_await forwarder.join_next();
  if (ended) ignore_error(*ended, "a forwarder that threw went to the panic hook");
  CO_TRY_CTX(downloader::DownloaderStatuses final_statuses, std::move(downloaded), "deps-reinstall-download");
  // The returned statuses do not pass through the channel, and progress snapshots may be dropped
  // there. This event therefore closes the phase with a Success for each chosen name.
  ReinstallStatus last = op.status(Kind::Downloading);
  last.downloading = std::move(final_statuses);
  op.emit(last);

  provider::ValidationStatuses after = co_await validate_phase(op, std::move(chosen), true);
  if (!all_valid(after))
    co_return fail("deps-reinstall-validation-failed-after-download results=" + debug_rendering(after));
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<bool>> reinstall_dependencies(std::string operation_id, std::optional<std::string> dependency_name,
                                                   std::shared_ptr<downloader::Downloader> downloader) {
  std::optional<downloader::Claim> claim = downloader->claim();
  // A refused call returns before Started, so it emits no event under its operation id.
  if (!claim) co_return fail("deps-reinstall-already-in-progress");
  const Operation op{.downloader = downloader.get(), .id = std::move(operation_id), .name = std::move(dependency_name)};
  op.emit(op.status(Kind::Started));
  Result<void> done = co_await reinstall_steps(op);
  if (done) {
    // The closing event goes out before the claim is released; otherwise the Started of a next
    // reinstall could overtake it.
    op.emit(op.status(Kind::Success));
    claim->release();
    co_return true;
  }
  Error error = std::move(done).error();
  ReinstallStatus failed = op.status(Kind::Error);
  failed.message = "deps-reinstall-error";
  // The event has a fixed message and carries the rendered error in `details`. The error itself is
  // still needed for the report and the answer, so it is moved only in the last line.
  failed.details = error.render();
  op.emit(failed);
  // `dependency_name` is a JSON null when the whole set was reinstalled, so the key is there in
  // both cases.
  nlohmann::json payload{{"operation_id", op.id}, {"dependency_name", op.name ? nlohmann::json(*op.name) : nlohmann::json()}};
  downloader->app().report_error("deps-reinstall-error", error, &payload);
  claim->release();
  co_return fail(std::move(error));
}

}  // namespace quenlo::features::deps::commands
