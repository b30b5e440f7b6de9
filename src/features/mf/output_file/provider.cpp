#include "features/mf/output_file/provider.hpp"

#include <time.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/file_extension.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf::output_file {
namespace {

// Local time now in `format` (GCC 12 has no chrono time zones).
std::string local_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// presets[section]["type"] when it is text.
std::string preset_type(const nlohmann::json& presets, const char* section, std::string_view fallback) {
  if (presets.is_object()) {
    auto it = presets.find(section);
    if (it != presets.end() && it->is_object()) {
      auto type = it->find("type");
      if (type != it->end() && type->is_string()) return type->get<std::string>();
    }
  }
  return std::string(fallback);
}

// The file name without its last extension ("clip.final.mov" gives "clip.final").
std::string input_stem(std::string_view input_path) {
  auto name = utils::file_name(input_path);
  if (!name) return {};
  std::string text = utils::utf8_lossy(*name);
  if (auto dot = text.rfind('.'); dot != std::string::npos) text.resize(dot);
  return text;
}

// The parent directory; none for an empty path or a root.
std::optional<std::string> parent_directory(std::string_view input_path) {
  std::string_view p = input_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  return utils::utf8_lossy(std::filesystem::path(std::string(p)).parent_path().native());
}

const std::string& name_with_extension(const StagesFile& file) {
  return std::visit([](const auto& f) -> const std::string& { return f.nameWithExtension; }, file);
}

}  // namespace

Result<PlaceholderMatcher> PlaceholderMatcher::build() {
  for (auto p : kPlaceholders)
    if (p.empty()) return fail("output-file-provider-init-replacer");
  return PlaceholderMatcher();
}

std::string PlaceholderMatcher::replace_all(std::string_view pattern, const std::array<std::string, 7>& values) const {
  std::string out;
  out.reserve(pattern.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    bool replaced = false;
    if (pattern[i] == '{') {
      for (std::size_t k = 0; k < kPlaceholders.size(); ++k) {
        if (pattern.substr(i).starts_with(kPlaceholders[k])) {
          out += values[k];
          i += kPlaceholders[k].size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return out;
}

Result<void> check_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(
        Error::typed(fmt::format("output-file-name-invalid name={}", name), InvalidOutputFileName{std::string(name)}));
  return {};
}

Provider::Provider(Inputs inputs, PlaceholderMatcher matcher) : inputs_(std::move(inputs)), matcher_(matcher) {}

Result<std::shared_ptr<Provider>> Provider::create(Inputs inputs) {
  auto matcher = TRY_CTX(PlaceholderMatcher::build(), "output-file-provider-init-replacer");
  return std::shared_ptr<Provider>(new Provider(std::move(inputs), matcher));
}

Result<std::shared_ptr<Provider>> Provider::create(std::shared_ptr<const mediapresets::storage::Storage> presets,
                                                   std::shared_ptr<const usersettings::storage::Storage> user_settings,
                                                   std::string default_pattern) {
  Inputs inputs;
  inputs.selected_file_params = [presets] { return presets->get_selected_file_params(); };
  inputs.output_file_counter = [user_settings] { return user_settings->get_output_file_counter(); };
  inputs.default_pattern = std::move(default_pattern);
  return create(std::move(inputs));
}

std::shared_ptr<Provider> Provider::managed(const shell::App& app) { return app.state().get<Provider>(); }

runtime::Task<Result<std::string>> Provider::replace_pattern(std::string pattern, std::string input_path,
                                                             nlohmann::json presets) const {
  if (utils::trim_unicode_whitespace(pattern).empty()) pattern = inputs_.default_pattern;
  const std::uint64_t counter = co_await inputs_.output_file_counter();
  std::array<std::string, 7> values{
      input_stem(input_path),
      local_now("%Y-%m-%d"),
      local_now("%H-%M-%S"),
      std::to_string(static_cast<std::int64_t>(std::time(nullptr))),
      std::to_string(counter),
      preset_type(presets, "quality", "original"),
      preset_type(presets, "resolution", "1x"),
  };
  co_return matcher_.replace_all(pattern, values);
}

runtime::Task<Result<ResolvedOutputFile>> Provider::resolve_output_path(std::optional<CurrentFileParams> params,
                                                                        std::string input_path,
                                                                        nlohmann::json presets) const {
  ResolvedOutputFile out;
  out.inputFilePath = input_path;
  out.inputFileExtension = utils::file_extension(input_path).value_or("");
  auto read_size = [input_path] { return corvane::path::blocking::file_size(input_path); };
  auto size = co_await runtime::spawn_blocking(std::move(read_size));
  out.inputFileSize = size.value_or(0);

  std::optional<OutputFileDirectoryParams> directory = params ? params->outputDirectory : std::nullopt;
  if (!directory) {
    CO_TRY(CurrentFileParams selected, co_await inputs_.selected_file_params());
    directory = selected.outputDirectory;
  }
  if (directory && std::holds_alternative<file_params::CustomDirectory>(*directory)) {
    out.outputDirectory = std::get<file_params::CustomDirectory>(*directory).directory;
  } else {
    auto parent = parent_directory(input_path);
    if (!parent) co_return fail(fmt::format("unknown-input-file-directory {}", input_path));
    out.outputDirectory = std::move(*parent);
  }

  std::optional<OutputFileNameParams> name = params ? params->outputFileName : std::nullopt;
  if (!name) {
    CO_TRY(CurrentFileParams selected, co_await inputs_.selected_file_params());
    name = selected.outputFileName;
  }
  if (!name) name = file_params::BuildFromPattern{inputs_.default_pattern};
  if (const auto* specific = std::get_if<file_params::SpecificName>(&*name)) {
    out.outputFileName = specific->name;
  } else {
    CO_TRY(std::string expanded,
           co_await replace_pattern(std::get<file_params::BuildFromPattern>(*name).pattern, input_path, presets));
    out.outputFileName = std::move(expanded);
  }
  // The name is joined to the output directory: it must stay one component.
  CO_TRY_VOID(check_single_component(out.outputFileName));
  co_return out;
}

runtime::Task<Result<std::string>> resolve_temporary_output_path(std::string label, ResolvedOutputFile resolved,
                                                                 StagesFile file, bool place_in_final_directory) {
  const std::string name = name_with_extension(file);
  CO_TRY_VOID(check_single_component(name));
  if (place_in_final_directory) {
    if (std::holds_alternative<ext::jsbridge::models::stages_file::Temporary>(file))
      co_return fail("temporary-file-in-final-path");
    std::string dir = resolved.outputDirectory;
    auto create = [dir] { return corvane::path::blocking::create_dir_all(dir); };
    CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(create)));
    co_return corvane::path::join_string({dir, name});
  }
  CO_TRY_CTX(std::string relative, corvane::path::join_string({"intermediate-output", label}),
             "output-file-intermediate-resolve-join-path");
  CO_TRY_CTX(std::string dir, corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppCache),
             "output-file-intermediate-resolve-path");
  auto create = [dir] { return corvane::path::blocking::create_dir_all(dir); };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(create)), "output-file-intermediate-create-dir");
  const std::string file_name = ".quenlo-tmp-" + label + "." + name;
  co_return corvane::path::join_string({dir, file_name});
}

}  // namespace quenlo::features::mf::output_file
