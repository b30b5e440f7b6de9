/*
 * Runs an extension's code through the calls of a job with a made-up input file and checks what
 * they return. validate_extension builds the engine context and a watchdog and hands them to
 * run_steps, which goes from metadata through variables, executables, output paths, stages and
 * arguments to the callbacks, later steps using the results of earlier ones. The first failure
 * ends the run and its message becomes outcome::Error. Healthcheck findings are gathered instead
 * and turn an otherwise good result into a Warning. Both good outcomes carry example command lines
 * in which temporary output paths are replaced by short placeholders.
 */
#include "features/ext/management/validator.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <memory>
#include <set>
#include <utility>

#include "features/ext/engine/context.hpp"
#include "features/ext/engine/js/environment.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/engine/variables.hpp"
#include "features/ext/jsbridge/args.hpp"
#include "features/ext/jsbridge/callbacks.hpp"
#include "features/ext/jsbridge/executables.hpp"
#include "features/ext/jsbridge/metadata.hpp"
#include "features/ext/jsbridge/stages.hpp"
#include "features/ext/jsbridge/supported_files.hpp"
#include "features/ext/jsbridge/variables.hpp"
#include "features/ext/management/healthcheck.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/output_file/provider.hpp"
#include "shell/app.hpp"
#include "utils/file_extension.hpp"
#include "utils/random.hpp"
#include "utils/siphash.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::management::validator {

namespace {

namespace models = jsbridge::models;
using JsExtensionPtr = std::shared_ptr<jsbridge::JsExtension>;

bool blank(std::string_view text) { return utils::trim_unicode_whitespace(text).empty(); }

// What the output steps need, for a run that belongs to no listed file.
class SampleHost final : public engine::output_files::Host {
 public:
  SampleHost(shell::App& app, std::shared_ptr<const mf::output_file::Provider> provider,
             std::shared_ptr<const mediapresets::storage::Storage> presets)
      : app_(&app), provider_(std::move(provider)), presets_(std::move(presets)) {}

  shell::App& app() const override { return *app_; }
  const mf::output_file::Provider& provider() const override { return *provider_; }
  // An empty optional is a success that says there are no parameters for the file, not an error,
  // so the run goes on without per-file settings.
  Result<std::optional<mf::CurrentFileParams>> per_file_params(std::string_view) const override {
    return std::nullopt;
  }
  Result<std::optional<mf::CurrentFileParams>> per_file_params_override(std::string_view) const override {
    return std::nullopt;
  }
  // Unlike the per-file answers, this one comes from the presets storage, so the sample's outputs
  // follow the current selection.
  runtime::Task<Result<mf::CurrentFileParams>> selected_file_params() const override {
    co_return co_await presets_->get_selected_file_params();
  }
  runtime::Task<bool> enable_copy_fs_metadata() const override { co_return false; }
  // This setter, the next one and record_trace drop what they are given, so a validation leaves no
  // predicted outputs, presets or traces behind through this host.
  void set_predicted_outputs(const std::string&, std::vector<std::string>) override {}
  void set_execution_presets(const std::string&, std::uint64_t, nlohmann::json) override {}
  runtime::Task<void> record_trace(const engine::JobRecord&, std::string, engine::debug_traces::InnerEvent) override {
    co_return;
  }

 private:
  // Borrowed, so the app must outlive the host; the provider and the presets are kept alive by
  // shared ownership.
  shell::App* app_;
  std::shared_ptr<const mf::output_file::Provider> provider_;
  std::shared_ptr<const mediapresets::storage::Storage> presets_;
};

// A missing url passes, while a url that is present but blank fails in check_metadata_url.
Result<void> check_metadata(const models::Metadata& metadata) {
  if (blank(metadata.name) || blank(metadata.description)) return fail("metadata-empty-fields-error");
  TRY_CTX(jsbridge::metadata::validate_extension_name(metadata.name), "metadata-name-invalid");
  if (metadata.url) TRY(check_metadata_url(*metadata.url));
  return {};
}

Result<void> check_variables(const VariableSpecs& variables) {
  for (const auto& [name, spec] : variables) {
    if (blank(name)) return fail("variable-id-empty-error");
    // A description is demanded of external variables alone; for the other kinds a name that is
    // not blank is enough.
    if (const auto* external = std::get_if<variable_spec::External>(&spec))
      if (blank(external->description)) return fail("variable-description-empty-error");
  }
  return {};
}

Result<void> check_executables(const models::Executables& executables) {
  for (const auto& [id, spec] : executables) {
    if (blank(id)) return fail("executable-id-empty-error");
    if (spec.absolutePath.empty()) return fail("executable-path-empty-error");
  }
  return {};
}

// One line per item that needs the user's attention, joined with ", ".
std::string warning_details(const std::vector<healthcheck::ExtensionExecutableHealthcheckItemDto>& items) {
  std::string details;
  for (const auto& item : items) {
    std::string line;
    if (std::holds_alternative<healthcheck::result::UnresolvedVariable>(item.result))
      line = "warning, external variable value is not provided, do it manually: " + item.executable;
    else if (std::holds_alternative<healthcheck::result::NonExecutable>(item.result))
      line = "Not executable: " + item.executable;
    else if (const auto* failed = std::get_if<healthcheck::result::Failed>(&item.result))
      line = "Healthcheck failed for '" + item.executable + "': " + failed->details;
    else
      continue;
    // The separator depends on the text gathered so far, not on the item's position, so skipped
    // items leave no stray commas. If all items are skipped the result is empty, which run_steps
    // takes as having nothing to warn about.
    if (!details.empty()) details += ", ";
    details += line;
  }
  return details;
}

Result<void> check_stages(const models::Stages& stages) {
  // run_steps later takes stages.front(), which is valid only because an empty list is refused
  // here.
  if (stages.stages.empty() || stages.files.empty()) return fail("stages-empty-error");
  for (const models::Stage& stage : stages.stages) {
    if (blank(stage.id)) return fail("stage-id-empty-error");
    if (blank(stage.executableId)) return fail("stage-executable-id-empty-error");
  }
  for (const auto& [id, file] : stages.files) {
    if (blank(id)) return fail("stage-file-id-empty-error");
    // The kinds of file share the nameWithExtension member, so one visitor serves them all. The
    // spelled-out return type yields a reference into the map's entry instead of a copy.
    const std::string& name = std::visit([](const auto& f) -> const std::string& { return f.nameWithExtension; }, file);
    if (blank(name)) return fail("stage-file-name-empty-error");
  }
  return {};
}

// "file_<i>.<extension>", or "file_<i>" for a name without one (a leading
// dot does not start an extension).
std::string placeholder(std::size_t position, const std::string& path) {
  std::string out = "file_" + std::to_string(position);
  const std::optional<std::string> name = utils::file_name(path);
  if (!name) return out;
  const std::size_t dot = name->rfind('.');
  // Covers no dot, a leading dot and a trailing dot. At position 2, "out.mp4" gives "file_2.mp4",
  // while ".env" and "out." both give "file_2". The extension is dereferenced below only for names
  // that got past this test.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return out;
  return out + "." + *utils::file_extension(*name);
}

// Keeps the stage's executable id beside its arguments, so that examples_of can look up the path
// once all stages have been asked.
struct StageArgs {
  std::string executable_id;
  std::vector<std::string> args;
};

// Gives one example per stage, in stage order. This is also where a stage that names an undeclared
// executable is caught, since check_stages only makes sure that the id is not blank.
Result<std::vector<ExampleExecution>> examples_of(const std::vector<StageArgs>& stages,
                                                  const models::Executables& executables,
                                                  const std::vector<std::string>& prepared, std::string_view sample) {
  const std::set<std::string> prepared_paths(prepared.begin(), prepared.end());
  std::vector<ExampleExecution> examples;
  for (const StageArgs& stage : stages) {
    const auto executable = executables.find(stage.executable_id);
    if (executable == executables.end()) return fail("executable-not-found-error " + stage.executable_id);
    ExampleExecution example{executable->second.absolutePath, {}};
    for (std::size_t i = 0; i < stage.args.size(); ++i) {
      const std::string& arg = stage.args[i];
      // Arguments are compared whole, so a prepared path inside a longer argument stays as it is,
      // and the sample's name is kept even if it is among the prepared paths. The number is the
      // argument's index within its stage: "-i", "input.mp4" and a prepared "a.mp4" turn the last
      // into "file_2.mp4", and counting starts again at 0 for the next stage.
      const bool replaced = arg != sample && prepared_paths.contains(arg);
      example.args.push_back(replaced ? placeholder(i, arg) : arg);
    }
    examples.push_back(std::move(example));
  }
  return examples;
}

// The steps after the instance exists; each failure carries its step id outermost.
struct Run {
  // Borrowed for the whole run, while the record and options are owned by this struct.
  shell::App* app = nullptr;
  std::shared_ptr<const engine::Context> context;
  std::shared_ptr<corvane::js::Watchdog> watchdog;
  storage::Extension record;
  Options options;
};

// The watchdog is taken by value, so the coroutine's own frame keeps it alive until the guarded
// call has ended.
template <class T>
runtime::Task<Result<T>> guarded(std::shared_ptr<corvane::js::Watchdog> watchdog, runtime::Task<Result<T>> call) {
  co_return co_await watchdog->guard(std::move(call));
}

// Takes Run by value so that it lives in the coroutine's frame across suspensions. The extension's
// calls are made one after another on a single instance, so state that its code keeps from one
// call is there for the next.
runtime::Task<Result<ValidationOutcome>> run_steps(Run run) {
  // Refers into run, so run.record must be copied, not moved, for as long as name is in use.
  const std::string& name = run.record.name;
  std::string directory_name = temporary_directory_name(name);
  CO_TRY_CTX(std::string directory,
             co_await engine::output_files::create_temporary_directory(std::move(directory_name)), "prepare-tmp-dir");

  std::optional<engine::js::JobIdentity> no_job;
  // A copy of the pointer is given away here, because run.context is needed again for the
  // environment, the presets and the output names.
  std::shared_ptr<const engine::Context> context = run.context;
  CO_TRY_CTX(engine::js::JsRuntimeSetup setup,
             co_await engine::js::prepare_runtime(std::move(no_job), std::move(context), run.record),
             "validate-extension name=" + name);
  // The runtime gets the same watchdog that guarded() puts the calls under; a separate one would
  // know nothing of them.
  setup.watchdog = run.watchdog;
  std::optional<std::string> temporary(std::move(directory));
  runtime::Task<Result<JsExtensionPtr>> creating =
      engine::js::create_job_environment(std::move(setup), std::move(temporary), run.context, run.record, true, 0);
  CO_TRY_CTX(JsExtensionPtr instance, co_await guarded(run.watchdog, std::move(creating)), "new-js-extension-error");

  runtime::Task<Result<models::Metadata>> reading_metadata = jsbridge::metadata::get_metadata(instance);
  CO_TRY_CTX(models::Metadata metadata, co_await guarded(run.watchdog, std::move(reading_metadata)),
             "get-metadata-error", "validate-metadata");
  CO_TRY_VOID_CTX(check_metadata(metadata), "validate-metadata");
  // The type that the code itself declares picks the sample, the presets and the job's media type:
  // an extension for Gif is tried with "input.gif".
  const mf::MediaType media_type = metadata.supportedMediaType;
  const std::string sample(sample_input_name(media_type));

  runtime::Task<Result<VariableSpecs>> reading_variables = jsbridge::variables::get_variables(instance);
  CO_TRY_CTX(VariableSpecs variables, co_await guarded(run.watchdog, std::move(reading_variables)),
             "get-variables-error", "validate-variables");
  CO_TRY_VOID_CTX(check_variables(variables), "validate-variables");

  runtime::Task<Result<models::Executables>> reading_executables =
      jsbridge::executables::prepare_executables(instance);
  CO_TRY_CTX(models::Executables executables, co_await guarded(run.watchdog, std::move(reading_executables)),
             "prepare-executables-error", "validate-executables");
  CO_TRY_VOID_CTX(check_executables(executables), "validate-executables");
  // Findings are kept until the end, so an error in a later step outranks them. A healthcheck
  // collection that itself fails ends the run at once.
  std::string warnings;
  if (run.options.run_healthchecks) {
    std::optional<std::string> every;
    // The check consumes its map, and executables is still needed for the examples below.
    models::Executables checked = executables;
    service::osexec::executor::CollectOptions runs = run.options.healthcheck_runs;
    CO_TRY_CTX(std::vector<healthcheck::ExtensionExecutableHealthcheckItemDto> items,
               co_await healthcheck::check_executable(std::move(checked), std::move(every), std::move(runs)),
               "collect-executable-healthchecks-error", "validate-executables");
    warnings = warning_details(items);
  }

  CO_TRY_CTX(nlohmann::json presets, co_await run.context->media_presets->get_selected_media_presets(media_type),
             "validate-extension get-presets name=" + name + " media_type=" +
                 std::string(jsbridge::metadata::media_type_key(media_type)));
  std::optional<mf::CurrentFileParams> no_override;
  std::string sample_path = sample;
  // The presets are copied for the name resolution because the job below must hold the same ones.
  nlohmann::json sample_presets = presets;
  CO_TRY_CTX(models::FilesParams files_params,
             co_await run.context->output_names->resolve_output_path(std::move(no_override), std::move(sample_path),
                                                                     std::move(sample_presets)),
             "provide-files-params");

  // Exists only in memory, to derive the input parameters and to prepare the output files. The
  // fields must be filled before input_params() is called, as params is not updated afterwards.
  engine::JobRecord job;
  job.id = "validation-extension-" + name;
  job.input_file_path = sample;
  job.files_params = files_params;
  job.presets_global = presets;
  // An explicit empty object, since a default-constructed json value is null.
  job.presets_override = nlohmann::json::object();
  job.media_type = media_type;
  const models::InputParams params = job.input_params();

  runtime::Task<Result<bool>> supporting =
      jsbridge::supported_files::check_extension_supports_file(instance, params, files_params);
  // The yes or no is not looked at; what ends the run is a call that fails.
  CO_TRY_VOID_CTX(co_await guarded(run.watchdog, std::move(supporting)), "check-supports-file-error",
                  "validate-check-supports-file");

  runtime::Task<Result<models::Stages>> reading_stages = jsbridge::stages::prepare_stages(instance, params);
  CO_TRY_CTX(models::Stages stages, co_await guarded(run.watchdog, std::move(reading_stages)), "prepare-stages-error",
             "validate-stages");
  CO_TRY_VOID_CTX(check_stages(stages), "validate-stages");

  const SampleHost host(*run.app, run.context->output_names, run.context->media_presets);
  engine::JobRecord sample_job = job;
  // Copied because prepare_output_files takes the files by value, while stages is read again for
  // the arguments and callbacks.
  engine::StagesFiles stage_files = stages.files;
  std::string label = job.id;
  CO_TRY_CTX(engine::output_files::PreparedOutputFiles prepared,
             co_await engine::output_files::prepare_output_files(host, std::move(sample_job), std::move(stage_files),
                                                                 std::move(label)),
             "prepare-output-files");

  // Arguments can be made only now, since the extension is given the files as prepared, with their
  // actual paths. Each stage is asked in turn, and the first failure ends the run.
  std::vector<StageArgs> stage_args;
  for (const models::Stage& stage : stages.stages) {
    runtime::Task<Result<std::vector<std::string>>> making =
        jsbridge::args::make_stage_args(instance, stage, params, prepared.files);
    CO_TRY_CTX(std::vector<std::string> args, co_await guarded(run.watchdog, std::move(making)),
               "validate-stages-args");
    stage_args.push_back(StageArgs{stage.executableId, std::move(args)});
  }
  CO_TRY(std::vector<ExampleExecution> examples, examples_of(stage_args, executables, prepared.temporary_outputs, sample));
  // When the healthchecks were not run, their command lines are listed after those of the stages,
  // so the result still shows them. Two stages and three executables give five examples without
  // healthchecks and two with them.
  if (!run.options.run_healthchecks)
    for (const auto& [id, spec] : executables) examples.push_back(ExampleExecution{spec.absolutePath, spec.healthcheck.args});

  // The callbacks are tried with the first stage alone, however many there are.
  const models::Stage& first = stages.stages.front();
  models::ProcessOutput line;
  line.stream = models::OutputStream::Stdout;
  // Random text stands in for a program's output, so the callback meets a line it does not
  // recognise. Its answer is dropped: ignoring the line is fine, failing is not.
  line.line = utils::random::prefixed_random_id("test", 10);
  runtime::Task<Result<models::OnNewLineResult>> feeding =
      jsbridge::callbacks::on_new_line(std::move(line), instance, first, params, prepared.files);
  CO_TRY_VOID_CTX(co_await guarded(run.watchdog, std::move(feeding)), "validate-on-new-line");

  // Tries the ending with exit code 0; other endings are not tried. As with the line, only a
  // failing call counts.
  const models::ExitOutput exit = models::exit_output::Code{0};
  runtime::Task<Result<models::OnExitResult>> ending =
      jsbridge::callbacks::on_exit(exit, instance, first, params, prepared.files);
  CO_TRY_VOID_CTX(co_await guarded(run.watchdog, std::move(ending)), "validate-on-exit");

  if (!warnings.empty()) co_return outcome::Warning{std::move(warnings), std::move(examples)};
  co_return outcome::Valid{std::move(examples)};
}

}  // namespace

// The healthcheck settings are filled in even when the checks are off, so a caller may switch the
// flag later. The JavaScript deadline keeps the default of Options.
Options default_options(bool run_healthchecks) {
  Options options;
  options.run_healthchecks = run_healthchecks;
  options.healthcheck_runs = healthcheck::run_options();
  return options;
}

// Only a name is given; no file is created for it here. The return after the switch covers a value
// outside the enumerators, and leaving out a default case lets compilers warn when a new media
// type is not handled.
std::string_view sample_input_name(mf::MediaType type) {
  switch (type) {
    case mf::MediaType::Video: return "input.mp4";
    case mf::MediaType::Image: return "input.jpg";
    case mf::MediaType::Gif: return "input.gif";
    case mf::MediaType::Pdf: return "input.pdf";
  }
  return "input.mp4";
}

// Hashing turns a name of any length or characters into a decimal number that fits in a directory
// name. The random suffix keeps two runs for the same extension apart.
std::string temporary_directory_name(std::string_view extension_name) {
  std::string bytes(extension_name);
  // The byte 0xff does not occur in UTF-8 text, so it marks the end of the name unambiguously.
  bytes.push_back('\xff');
  return utils::random::prefixed_random_id("validate_extension_" + std::to_string(utils::siphash13(0, 0, bytes)), 4);
}

// Accepts an https url with a host. The clean-up works on a copy, so the metadata keeps its url as
// written.
Result<void> check_metadata_url(std::string_view url) {
  if (blank(url)) return fail("metadata-url-empty-error");
  // WHATWG's clean-up of the input before parsing.
  std::string_view trimmed = url;
  // Without the cast, a signed char would make bytes from 0x80 up negative and strip them as if
  // they were spaces: 0xC3 would compare as -61.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!trimmed.empty() && c0_or_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && c0_or_space(trimmed.back())) trimmed.remove_suffix(1);
  // Tabs and line breaks are dropped from the middle as well, so "ht", a line break and "tps" are
  // read as "https". The parsed result is a view into this string, which must therefore outlive
  // it.
  std::string cleaned;
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  // The absolute-URI grammar demands a scheme and has no fragment, so relative references and urls
  // with a "#" part are refused here.
  auto parsed = boost::urls::parse_absolute_uri(cleaned);
  if (!parsed) return fail("metadata-url-invalid-error: " + parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::https) return fail("metadata-url-invalid-scheme-error");
  // Parsing alone does not guarantee a host: "https:" followed directly by a path has no
  // authority, and followed by three slashes it has one with an empty host.
  if (!parsed->has_authority() || parsed->encoded_host().empty())
    return fail("metadata-url-invalid-error: empty host");
  return {};
}

// Returns a plain outcome rather than a Result, so callers see a failed step as outcome::Error and
// need no second error path.
runtime::Task<ValidationOutcome> validate_extension(shell::App& app, storage::Extension record, Options options) {
  engine::Context context = healthcheck::job_context(app);
  // Both members must be set before the context becomes const and shared, because run_steps
  // dereferences them without a test.
  context.media_presets = mediapresets::storage::Storage::managed(app);
  context.output_names = mf::output_file::Provider::managed(app);
  // Braced initializers are evaluated in order, so the deadline is read before options is moved
  // from. Keep the watchdog ahead of the options.
  Run run{.app = &app,
          .context = std::make_shared<const engine::Context>(std::move(context)),
          .watchdog = std::make_shared<corvane::js::Watchdog>(options.js_deadline),
          .record = std::move(record),
          .options = std::move(options)};
  Result<ValidationOutcome> outcome = co_await run_steps(std::move(run));
  // The message carries the contexts added on the way up, so it names the step that failed.
  if (!outcome) co_return outcome::Error{outcome.error().message()};
  co_return std::move(*outcome);
}

}  // namespace quenlo::features::ext::management::validator
