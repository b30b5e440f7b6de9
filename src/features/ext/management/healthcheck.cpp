/*
 * Sets up a JavaScript environment for an extension outside any job, asks it which executables it
 * declares, and tries them one by one. Control runs from prepare_executables through
 * load_and_check and check_executable to check_one. Problems are kept at the level where they
 * arise: a bad executable marks its own item and the rest are still tried, while a failed setup
 * step leaves the extension with an error and no items.
 */
#include "features/ext/management/healthcheck.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "corvane/path.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/engine/context.hpp"
#include "features/ext/engine/js/environment.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/engine/variables.hpp"
#include "features/ext/jsbridge/executables.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/random.hpp"
#include "utils/siphash.hpp"

namespace quenlo::features::ext::management::healthcheck {

namespace {

using service::osexec::executor::CollectOptions;
using service::osexec::executor::SimpleCommandOutput;

constexpr std::string_view kNotExecutable = "Not executable";

#ifdef QUENLO_TEST_BUILD
// Unset and empty both mean no override. Digits are read from the front, so "250" and "250ms" both
// give 250, and text without a leading number gives 0, not nullopt.
std::optional<std::uint64_t> test_bound(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}
#endif

// The file test blocks, so it is handed to spawn_blocking to keep it off the coroutine's thread.
// If the test itself fails, the file counts as not executable.
runtime::Task<bool> executable_file(std::string path) {
  auto test = [path = std::move(path)] { return corvane::path::blocking::is_executable_file(path); };
  Result<bool> executable = co_await runtime::spawn_blocking(std::move(test));
  co_return executable.value_or(false);
}

// The first check that settles the matter decides: unresolved path, file test, run, exit code,
// then output pattern. The spec is a reference, so the caller must keep it in place until the task
// ends.
runtime::Task<ExtensionExecutableHealthcheckResultDto> check_one(const jsbridge::models::ExecutableSpec& spec,
                                                                 CollectOptions options) {
  const std::string& path = spec.absolutePath;
  // Looks for the marker anywhere in the path, not just at its start. It has to come before the
  // file test, which would otherwise report such a path as merely not executable.
  if (path.find(engine::variables::kUnresolvedPrefix) != std::string::npos)
    co_return result::UnresolvedVariable{path};
  const bool executable = co_await executable_file(path);
  if (!executable) co_return result::NonExecutable{std::string(kNotExecutable)};

  std::string program = path;
  std::vector<std::string> args = spec.healthcheck.args;
  Result<SimpleCommandOutput> run =
      co_await service::osexec::executor::run_and_collect_output(std::move(program), std::move(args), options);
  if (!run) co_return result::Failed{std::nullopt, "", "Execution failed: " + run.error().message()};

  const std::int32_t code = run->code;
  std::string output = deps::provider::combined_output(*run);
  const std::int32_t expected = spec.healthcheck.exitCode;
  // Success means the declared code, which need not be 0. If 0 is expected and the command ends
  // with 1, the details read "Wrong exit code 1, expected 0" and the pattern is not tried.
  if (code != expected)
    co_return result::Failed{code, std::move(output),
                             "Wrong exit code " + std::to_string(code) + ", expected " + std::to_string(expected)};
  // The match is compared with false instead of negated, so only a definite mismatch fails the
  // check; without a pattern the exit code alone decides.
  if (const auto& pattern = spec.healthcheck.combinedOutputRegex) {
    // A pattern that does not compile is ignored.
    if (deps::provider::pattern_found(*pattern, output) == false)
      co_return result::Failed{code, std::move(output),
                               "Combined output validation failed, regex: " + *pattern + ", stdout: '" + run->stdout +
                                   "', stderr: '" + run->stderr + "'"};
  }
  co_return result::Success{code, std::move(output)};
}

// Every step after the record was read; its failure becomes the result's error.
runtime::Task<Result<std::vector<ExtensionExecutableHealthcheckItemDto>>> load_and_check(
    std::shared_ptr<const engine::Context> context, storage::Extension record,
    std::optional<std::string> executable_id) {
  std::string directory_name = temporary_directory_name(record.name);
  // The tag on each step from here on names the stage that failed, and any failure skips the
  // stages after it.
  CO_TRY_CTX(std::string directory, co_await engine::output_files::create_temporary_directory(std::move(directory_name)),
             "prepare-tmp-dir");
  // Left empty because the runtime is prepared for a check and not on behalf of a job.
  std::optional<engine::js::JobIdentity> no_job;
  CO_TRY_CTX(engine::js::JsRuntimeSetup setup, co_await engine::js::prepare_runtime(no_job, context, record),
             "healthcheck-extension name=" + record.name);
  std::optional<std::string> temporary(std::move(directory));
  CO_TRY_CTX(std::shared_ptr<jsbridge::JsExtension> instance,
             co_await engine::js::create_job_environment(std::move(setup), std::move(temporary), context, record, true,
                                                         0),
             "new-js-extension-error");
  CO_TRY_CTX(jsbridge::models::Executables executables,
             co_await jsbridge::executables::prepare_executables(std::move(instance)), "prepare-executables-error");
  co_return co_await check_executable(std::move(executables), std::move(executable_id), run_options());
}

}  // namespace

// Members set to null have no counterpart outside a running job here, so code given this context
// must cope without them. The provider is looked up with try_get and may be absent too. The App is
// kept as a plain pointer and has to outlive the context.
engine::Context job_context(shell::App& app) {
  return engine::Context{.app = &app,
                         .state = nullptr,
                         .user_settings = usersettings::storage::Storage::managed(app),
                         .media_presets = nullptr,
                         .manifest = remote_config_manifest::storage::Storage::managed(app),
                         .dependencies = app.state().try_get<deps::provider::Provider>(),
                         .output_names = nullptr,
                         .held_paths = nullptr,
                         .spares = nullptr};
}

CollectOptions run_options() {
  CollectOptions options = service::osexec::executor::kTrialRunOptions;
#ifdef QUENLO_TEST_BUILD
  // Each override stands alone: a bound that is not set keeps its value from kTrialRunOptions.
  if (auto ms = test_bound("QUENLO_TEST_HEALTHCHECK_TIME_LIMIT_MS")) options.time_limit = std::chrono::milliseconds(*ms);
  if (auto bytes = test_bound("QUENLO_TEST_HEALTHCHECK_MAX_STREAM_BYTES")) options.max_stream_bytes = *bytes;
#endif
  return options;
}

// The name goes in as a hash, so path separators or odd characters in it cannot reach the
// directory name. The random tail separates two checks of the same extension, whose hash part is
// equal.
std::string temporary_directory_name(std::string_view extension_name) {
  std::string bytes(extension_name);
  bytes.push_back('\xff');
  return utils::random::prefixed_random_id("healthcheck_extension_" + std::to_string(utils::siphash13(0, 0, bytes)), 4);
}

runtime::Task<Result<std::vector<ExtensionExecutableHealthcheckItemDto>>> check_executable(
    jsbridge::models::Executables executables, std::optional<std::string> executable_id, CollectOptions options) {
  // The map is ordered by id bytes already.
  std::vector<std::pair<std::string, jsbridge::models::ExecutableSpec>> kept;
  // Map keys are const, so the id is copied while the spec can be moved out.
  for (auto& [id, spec] : executables)
    if (!executable_id || id == *executable_id) kept.emplace_back(id, std::move(spec));
  // Only a requested id can be missing. An extension that declares no executables answers an empty
  // list and succeeds.
  if (executable_id && kept.empty()) co_return fail("healthcheck-executable-not-found " + *executable_id);

  std::vector<ExtensionExecutableHealthcheckItemDto> items;
  items.reserve(kept.size());
  for (auto& [id, spec] : kept) {
    ExtensionExecutableHealthcheckResultDto outcome = co_await check_one(spec, options);
    items.push_back({id, spec.absolutePath, spec.healthcheck.args, std::move(outcome)});
  }
  co_return items;
}

runtime::Task<Result<ExtensionExecutablesHealthcheckDto>> prepare_executables(
    shell::App& app, const storage::Storage& extensions, std::string extension_name,
    std::optional<std::string> executable_id) {
  CO_TRY(storage::Extension record, co_await extensions.get(std::move(extension_name)));
  ExtensionExecutablesHealthcheckDto dto;
  // Copied now because the record is moved into load_and_check below.
  dto.extension_name = record.name;
  auto context = std::make_shared<const engine::Context>(job_context(app));
  Result<std::vector<ExtensionExecutableHealthcheckItemDto>> checked =
      co_await load_and_check(std::move(context), std::move(record), std::move(executable_id));
  // Either items or error gets filled, not both. Asking for an unknown id "x", for instance,
  // leaves items empty and sets error to "healthcheck-executable-not-found x".
  if (checked)
    dto.items = std::move(*checked);
  else
    dto.error = checked.error().message();
  co_return dto;
}

}  // namespace quenlo::features::ext::management::healthcheck
