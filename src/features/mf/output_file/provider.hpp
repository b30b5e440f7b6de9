#pragma once
// Where a media file's result goes and what it is called: the output
// directory and name of a file, the expansion of a file-name pattern, and the
// path of each stage file while a job runs. The output name never carries an
// extension; the engine appends the one of the format produced.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "features/mediapresets/fwd.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/output_file/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf::output_file {

// What resolve_output_path gives: the job's files parameters.
using ResolvedOutputFile = ext::jsbridge::models::FilesParams;
using StagesFile = ext::jsbridge::models::StagesFile;

// The placeholders, in the order the matcher knows them.
inline constexpr std::array<std::string_view, 7> kPlaceholders{"{input}",   "{date}",    "{time}",      "{timestamp}",
                                                               "{counter}", "{quality}", "{resolution}"};

// Replaces every placeholder of a pattern in one left-to-right pass.
class PlaceholderMatcher {
 public:
  // Fails with "output-file-provider-init-replacer" should the set not build.
  static Result<PlaceholderMatcher> build();
  // Non-overlapping occurrences, earliest first (at one position the first
  // placeholder in order); replaced values are not scanned again.
  std::string replace_all(std::string_view pattern, const std::array<std::string, 7>& values) const;

 private:
  PlaceholderMatcher() = default;
};

// What a refusal of one file's output carries (a misnamed or too long name, a
// directory that is not absolute): that file fails and the others go on.
struct OutputRefused {
  std::string what;
};

// Fails with "output-file-name-invalid name=" + name unless the name is one
// path component: not empty, no "/", no NUL, not "." or "..".
Result<void> check_single_component(std::string_view name);

// Fails with "output-file-name-too-long name=" + name when the name is longer
// than the file system of `directory` takes (its nearest existing ancestor's
// when it is still to be made). Blocks on the file system.
Result<void> check_name_length(std::string_view name, const std::string& directory);

// What one listed file holds against the others' output names.
struct HeldFile {
  std::string input;
  std::vector<std::string> paths;  // its input, predicted and placed outputs
  bool live = false;               // its job may still place outputs
  std::string id;                  // the listed file's
  std::size_t placed = 0;          // where its job's placed outputs begin in `paths`
};

// A name with its extension left out: "a" for "a.mp4", ".hidden" as it is.
std::string_view name_stem(std::string_view name);

// What the other files of the queue hold, seen from the file of one input: a
// view of every listed file's holds that leaves the asking file out, so that
// asking copies nothing.
class HeldNames {
 public:
  // A test of one held path.
  using PathMatch = std::function<bool(const std::string& path)>;
  // What a source that keeps its paths indexed answers without a walk of
  // every file; each is what the walk would say.
  class Index {
   public:
    virtual ~Index() = default;
    // any_named, for the files whose input is not `asking`.
    virtual bool any_named(const std::string& asking, std::string_view name, const PathMatch& match) const = 0;
    // any_path for the paths that are not spelled plainly.
    virtual bool any_unplain(const std::string& asking, const PathMatch& match) const = 0;
    // live, for a file whose input is not `asking`.
    virtual bool live(const std::string& asking, std::string_view input) const = 0;
  };

  HeldNames() = default;
  HeldNames(std::shared_ptr<const HeldFiles> files, std::string asking,
            std::shared_ptr<const Index> index = nullptr)
      : files_(std::move(files)), asking_(std::move(asking)), index_(std::move(index)) {}
  // Paths held by files other than the asker, none of them live.
  explicit HeldNames(std::vector<std::string> paths);

  // Whether `match` holds for a path no output of this file may take: the
  // other files' inputs and their jobs' predicted and placed outputs.
  template <class Match>
  bool any_path(Match&& match) const {
    if (!files_) return false;
    for (const auto& file : *files_) {
      if (file->input == asking_) continue;
      for (const std::string& path : file->paths)
        if (match(path)) return true;
    }
    return false;
  }
  // any_path for the paths named `name` or `name` with an extension.
  bool any_named(std::string_view name, const PathMatch& match) const;
  // any_path for the paths that are not spelled plainly.
  bool any_unplain(const PathMatch& match) const;
  std::vector<std::string> paths() const;
  // Whether another file of this input may still place outputs (queued,
  // pending or running); only the names handed out to such files stay
  // reserved.
  bool live(std::string_view input) const;
  std::vector<std::string> live_inputs() const;

 private:
  std::shared_ptr<const HeldFiles> files_;
  std::optional<std::string> asking_;  // none: every file is another's
  std::shared_ptr<const Index> index_;
};
// Valid UTF-8 without a backslash: a path whose compared text is its own
// spelling with every slash turned.
bool spelled_plainly(std::string_view path);
using HeldNamesSource = std::function<Result<HeldNames>(const std::string& input_path)>;

class NameBook;

class Provider {
 public:
  // What the provider reads; each called afresh on every use.
  struct Inputs {
    // The selected reusable preset's file parameters.
    std::function<runtime::Task<Result<CurrentFileParams>>()> selected_file_params;
    // The user setting output_file_counter (1 when unset or unreadable).
    std::function<runtime::Task<std::uint64_t>()> output_file_counter;
    // Used for an empty or all-white-space pattern and when no name is set.
    std::string default_pattern;
  };

  static Result<std::shared_ptr<Provider>> create(Inputs inputs);
  // Over the application's stores.
  static Result<std::shared_ptr<Provider>> create(std::shared_ptr<const mediapresets::storage::Storage> presets,
                                                  std::shared_ptr<const usersettings::storage::Storage> user_settings,
                                                  std::string default_pattern);
  static std::shared_ptr<Provider> managed(const shell::App& app);

  // The same provider, except that the names it hands out are never held by
  // another file of the queue (`held`) nor handed out to one: a held name
  // takes the next counter. Names are compared as files, with any extension,
  // since only the extension knows the one it appends.
  std::shared_ptr<Provider> guarded(HeldNamesSource held) const;

  // `params`: the file's own parameters (only outputDirectory and
  // outputFileName are read); `presets`: the file's merged presets. A custom
  // directory that is not absolute, a name that is not one component or too
  // long for its directory are refused (OutputRefused).
  runtime::Task<Result<ResolvedOutputFile>> resolve_output_path(std::optional<CurrentFileParams> params,
                                                               std::string input_path, nlohmann::json presets) const;
  runtime::Task<Result<std::string>> replace_pattern(std::string pattern, std::string input_path,
                                                     nlohmann::json presets) const;

 private:
  struct Naming;
  Provider(Inputs inputs, PlaceholderMatcher matcher);
  runtime::Task<Result<Naming>> naming(std::string pattern, std::string input_path, nlohmann::json presets) const;
  // The free name and the input's size (0 when it cannot be read).
  struct Settled {
    std::string name;
    std::uint64_t input_size = 0;
  };
  runtime::Task<Result<Settled>> free_name(std::string input_path, std::string directory, Naming naming) const;

  Inputs inputs_;
  PlaceholderMatcher matcher_;
  HeldNamesSource held_;
  std::shared_ptr<NameBook> book_;
};

// The path of a stage file. In the final directory (an `Output` file only) the
// output directory is created and the name, which must fit it, joined to it.
// Otherwise the file lies in "intermediate-output/<label>" under the
// application cache directory, named ".quenlo-tmp-<label>-<digest>.<ext>":
// as short as the label allows whatever the output is called, one per stage
// file (the digest of its name) and with its extension, by which the tools
// choose the format. `label` is the iteration label.
runtime::Task<Result<std::string>> resolve_temporary_output_path(std::string label, ResolvedOutputFile resolved,
                                                                 StagesFile file, bool place_in_final_directory);

// The paths of several stage files as resolve_temporary_output_path gives
// each, in order, with one hop to the blocking pool: the paths up to the
// first failure, and that failure.
struct StagePaths {
  std::vector<std::string> paths;
  std::optional<Error> failure;
};
runtime::Task<StagePaths> resolve_temporary_output_paths(std::string label, ResolvedOutputFile resolved,
                                                         std::vector<StagesFile> files, bool place_in_final_directory);

}  // namespace quenlo::features::mf::output_file
