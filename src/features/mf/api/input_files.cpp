/*
 * Checks the paths of a request's items and converts each item to the record the queue takes. The
 * checks run first and may suspend or create a directory; the conversion after them is pure
 * mapping, with one visitor for each of the three choices. A choice that is absent and one that
 * names the saved presets both end as an empty parameter.
 */
#include "features/mf/api/input_files.hpp"

#include <optional>
#include <utility>

#include "features/mf/api/ensure_directory.hpp"

namespace quenlo::features::mf::api {
namespace {

// Merges several lambdas into one visitor whose overload is picked by the variant's current type.
// The visitors below have no catch-all, so a new alternative in a variant does not compile until
// it is handled.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The lambdas spell out their return type because std::visit needs the same one from all of them,
// and nullopt alone would give another.
std::optional<OutputFileDirectoryParams> directory_of(const ProcessFilesRequestOutputDirectory& choice) {
  return std::visit(Overloaded{
                        [](const SavedPresets&) -> std::optional<OutputFileDirectoryParams> { return std::nullopt; },
                        [](const InputFileDirectory&) -> std::optional<OutputFileDirectoryParams> {
                          return file_params::SameAsInput{};
                        },
                        [](const CustomDirectory& c) -> std::optional<OutputFileDirectoryParams> {
                          return file_params::CustomDirectory{c.absolutePath};
                        },
                    },
                    choice);
}

// The pattern is passed on as text; it is not expanded here.
std::optional<OutputFileNameParams> name_of(const ProcessFilesRequestOutputFileName& choice) {
  return std::visit(Overloaded{
                        [](const SavedPresets&) -> std::optional<OutputFileNameParams> { return std::nullopt; },
                        [](const BuildFromPattern& p) -> std::optional<OutputFileNameParams> {
                          return file_params::BuildFromPattern{p.pattern};
                        },
                        [](const CustomName& n) -> std::optional<OutputFileNameParams> {
                          return file_params::SpecificName{n.name};
                        },
                    },
                    choice);
}

// Both real choices map to an enum value, so an explicit Keep stays distinct from leaving the
// matter to the saved presets.
std::optional<InputFileBehaviourParams> behaviour_of(const ProcessFilesRequestInputFileBehaviour& choice) {
  return std::visit(Overloaded{
                        [](const SavedPresets&) -> std::optional<InputFileBehaviourParams> { return std::nullopt; },
                        [](const Keep&) -> std::optional<InputFileBehaviourParams> {
                          return InputFileBehaviourParams::Keep;
                        },
                        [](const MoveToTrash&) -> std::optional<InputFileBehaviourParams> {
                          return InputFileBehaviourParams::MoveToTrash;
                        },
                    },
                    choice);
}

}  // namespace

InputFile to_input_file(ProcessFilesRequestItem item) {
  CurrentFileParams params;
  if (item.outputDirectory) params.outputDirectory = directory_of(*item.outputDirectory);
  if (item.outputFileName) params.outputFileName = name_of(*item.outputFileName);
  if (item.inputFileBehaviour) params.inputFileBehaviour = behaviour_of(*item.inputFileBehaviour);
  // Looks at the converted values, not at the request's: an item whose sole choice is a
  // SavedPresets output directory gives false, and the file's parameters are left unset.
  const bool any = params.outputDirectory || params.outputFileName || params.inputFileBehaviour;
  InputFile file;
  file.absolutePath = std::move(item.inputFileAbsolutePath);
  file.presetsOverride = std::move(item.presets);
  if (any) file.params = std::move(params);
  return file;
}

// The items are taken by value, so the coroutine owns them while it waits for the checks.
runtime::Task<std::expected<std::vector<InputFile>, std::string>> to_input_files(
    std::vector<ProcessFilesRequestItem> items) {
  std::vector<InputFile> files;
  files.reserve(items.size());
  for (auto& item : items) {
    // The input has to be an existing regular file; a missing one is not created.
    std::optional<std::string> failed = co_await ensure_directory_exists(item.inputFileAbsolutePath, true, false);
    if (failed) co_return std::unexpected(std::move(*failed));
    if (item.outputDirectory) {
      // Of the directory choices this one alone brings a path to check. The pointer leads into the
      // item, so it must not be used after the move below.
      if (const auto* custom = std::get_if<CustomDirectory>(&*item.outputDirectory)) {
        failed = co_await ensure_directory_exists(custom->absolutePath, false, true);
        if (failed) co_return std::unexpected(std::move(*failed));
      }
    }
    // Comes after both checks because it empties the item.
    files.push_back(to_input_file(std::move(item)));
  }
  co_return files;
}

}  // namespace quenlo::features::mf::api
