/*
 * Works out where a job's output goes: the directory, a name free of clashes, and the paths of the
 * stage files. A name starts as a pattern or a fixed text, becomes a Naming that can give a next
 * candidate for each step, and is settled on the blocking pool by the NameBook, which tests
 * candidates against held paths and its own reservations under one mutex. Only a guarded provider
 * has such a book; another one takes the first candidate as it is. Stage paths are made afterwards
 * from the resolved directory, with their own name checks.
 */
#include "features/mf/output_file/provider.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "corvane/path.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/file_params/output_directory.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/output_file/intermediate_cleanup.hpp"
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
  // The reentrant form fills our own tm; plain localtime shares one buffer between threads.
  if (::localtime_r(&now, &tm) == nullptr) return {};
  char buf[64];
  // strftime gives 0 when the text does not fit the buffer, which makes the result empty, not cut
  // short.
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
  // Trailing slashes go first, since parent_path of "/a/b/" would be "/a/b" and not "/a".
  std::string_view p = input_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  return utils::utf8_lossy(std::filesystem::path(std::string(p)).parent_path().native());
}

// Refers into `file`, so it is valid only while that lives. The lambda's return type must stay
// spelled out: a deduced one would copy the string and leave a dangling reference.
const std::string& name_with_extension(const StagesFile& file) {
  return std::visit([](const auto& f) -> const std::string& { return f.nameWithExtension; }, file);
}

// The message serves twice, as the error's text and inside the OutputRefused payload that marks it
// as a refusal; it is copied before the original is moved away.
Error refused(std::string message) {
  std::string what = message;
  return Error::typed(std::move(message), OutputRefused{std::move(what)});
}

// A stage file's name in the intermediate directory: 64-bit FNV-1a of its
// name in hex, then its extension.
std::string intermediate_name(std::string_view label, std::string_view name) {
  // The hash covers the whole name with its extension, so "a.mp4" and "a.webm" get different
  // hashes. Its 16 digits replace a name of whatever length, and the same label and name give the
  // same result each time.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string out = fmt::format(".quenlo-tmp-{}-{:016x}", label, hash);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    out += '.';
    out += name.substr(dot + 1);
  }
  return out;
}

// Bounds the search in NameBook::reserve: after steps 0 to 9999 all prove taken, it refuses
// instead of going on.
constexpr std::uint64_t kMaxCounterSteps = 10000;

}  // namespace

// ---------------------------------------------------------------- HeldNames

std::string_view name_stem(std::string_view name) {
  // A dot at the start does not begin an extension: ".env" is its own stem, while "clip.final.mov"
  // gives "clip.final".
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool spelled_plainly(std::string_view path) {
  return path.find('\\') == std::string_view::npos && utils::is_valid_utf8(path);
}

// `name` comes without an extension, so it clashes with a held path of that very name or of that
// stem: "clip" is held by both "clip" and "clip.mp4". In the walk without an index the cheap name
// test comes first, because `match` may have to look up a directory on disk.
bool HeldNames::any_named(std::string_view name, const PathMatch& match) const {
  if (index_ && asking_) return index_->any_named(*asking_, name, match);
  return any_path([&](const std::string& path) {
    const std::string_view held_name = file_paths::name_view(path);
    return (held_name == name || name_stem(held_name) == name) && match(path);
  });
}

// The companion of any_named for paths not spelled plainly: no name is compared here, so `match`
// alone decides.
bool HeldNames::any_unplain(const PathMatch& match) const {
  if (index_ && asking_) return index_->any_unplain(*asking_, match);
  return any_path([&](const std::string& path) { return !spelled_plainly(path) && match(path); });
}

// Wraps a bare list of paths as a single held file with no input, so the same walks serve it.
HeldNames::HeldNames(std::vector<std::string> paths)
    : files_(std::make_shared<const HeldFiles>(
          HeldFiles{std::make_shared<const HeldFile>(HeldFile{{}, std::move(paths), false, {}, 0})})) {}

std::vector<std::string> HeldNames::paths() const {
  std::vector<std::string> out;
  (void)any_path([&out](const std::string& path) {
    out.push_back(path);
    return false;
  });
  return out;
}

// The file that is asking does not count as live here, so a caller must treat its own input apart,
// as NameBook::reserve does.
bool HeldNames::live(std::string_view input) const {
  if (index_ && asking_) return index_->live(*asking_, input);
  if (!files_) return false;
  return std::ranges::any_of(*files_, [&](const auto& file) {
    return file->live && file->input == input && file->input != asking_;
  });
}

std::vector<std::string> HeldNames::live_inputs() const {
  std::vector<std::string> out;
  if (!files_) return out;
  for (const auto& file : *files_)
    if (file->live && file->input != asking_) out.push_back(file->input);
  return out;
}

// ---------------------------------------------------------------- NameBook

// The names handed out to the files of the queue, by input.
class NameBook {
 public:
  using NameAt = std::function<std::string(std::uint64_t)>;

  // The name for `input` in `directory`: the one it was given for the same
  // shape of name (the name but for its counter) while that is still free,
  // else the first of name_at(0), name_at(1), ... that no other file holds or
  // was given. The counter advances once a start has admitted its files, so
  // a job resolving its name again on the way keeps the one it was given.
  Result<std::string> reserve(const std::string& input, const std::string& directory, const std::string& shape,
                              const NameAt& name_at, const HeldNamesSource& held) {
    // Held from reading the held names to storing the reservation; otherwise two files could both
    // find the same name free. The mutex is not recursive, so `held` must not call back into this
    // book.
    std::lock_guard lock(mutex_);
    const HeldNames holds = TRY(held(input));
    // Reservations of other inputs end once those inputs are no longer live. The asking input's
    // own are kept explicitly, because live() leaves the asking file out.
    std::erase_if(reservations_, [&](const Reservation& r) { return r.input != input && !holds.live(r.input); });
    const Directory place(directory);
    for (const Reservation& r : reservations_)
      if (r.input == input && r.directory == directory && r.shape == shape && !taken(input, place, r.name, holds))
        return r.name;
    // With the counter at 7 and "clip 7" and "clip 8" taken, steps 0 and 1 are passed over and
    // step 2 reserves "clip 9".
    for (std::uint64_t step = 0; step < kMaxCounterSteps; ++step) {
      std::string name = name_at(step);
      if (taken(input, place, name, holds)) continue;
      reservations_.push_back(Reservation{input, directory, shape, name});
      return name;
    }
    return fail(refused(fmt::format("output-file-name-no-free-counter name={}", name_at(0))));
  }

 private:
  // One name given to one input; `directory` is kept as it was spelled, and `name` has no
  // extension added.
  struct Reservation {
    std::string input;
    std::string directory;
    std::string shape;
    std::string name;
  };

  // A directory compared as a file: by its normal text, else by identity.
  struct Directory {
    // The identity is looked up once here, as one Directory is compared with many paths during a
    // reservation.
    explicit Directory(const std::string& path)
        : normal(file_paths::lexically_normal(path)), id(file_paths::file_id(path)) {}
    // Equal text settles it without touching the disk. Identity then catches two spellings of one
    // directory, such as a path through a link.
    bool holds(const std::string& other) const {
      if (file_paths::lexically_normal(other) == normal) return true;
      // Without the test of `id`, two directories that both lack an identity would compare equal,
      // none against none.
      return id && file_paths::file_id(other) == id;
    }
    std::string normal;
    std::optional<file_paths::FileId> id;
  };

  // Whether another file holds the name in this directory or was given it. The input's own
  // reservations do not count, or a file could not get its earlier name back.
  bool taken(const std::string& input, const Directory& place, const std::string& name, const HeldNames& holds) const {
    const bool held =
        holds.any_named(name, [&](const std::string& path) { return place.holds(file_paths::parent_of(path)); });
    if (held) return true;
    for (const Reservation& r : reservations_)
      if (r.input != input && r.name == name && place.holds(r.directory)) return true;
    return false;
  }

  std::mutex mutex_;
  std::vector<Reservation> reservations_;
};

// ---------------------------------------------------------------- naming

// One output name and its next counters: the pattern's "{counter}" counted
// on from the setting, or, when the name holds no counter, " 2", " 3" ...
// after it.
struct Provider::Naming {
  // Leaves `pattern` unset, which makes at() and shape() use `literal` until a pattern is
  // assigned.
  explicit Naming(PlaceholderMatcher m) : matcher(m) {}

  PlaceholderMatcher matcher;
  std::optional<std::string> pattern;  // none for a specific name
  std::string literal;                 // the specific name
  // In the order of kPlaceholders, which replace_all relies on; index 4 is the counter.
  std::array<std::string, 7> values;
  std::uint64_t counter = 1;

  bool counted() const { return pattern && pattern->find(kPlaceholders[4]) != std::string::npos; }

  // Step 0 is the name as set. With a counter of 7, step 2 writes 9 in its place; without one,
  // "clip" goes on to "clip 2" at step 1 and "clip 3" at step 2. The other values are those read
  // when the Naming was filled, so a date or time does not move between steps.
  std::string at(std::uint64_t step) const {
    if (counted()) {
      std::array<std::string, 7> counted = values;
      counted[4] = std::to_string(counter + step);
      return matcher.replace_all(*pattern, counted);
    }
    std::string name = pattern ? matcher.replace_all(*pattern, values) : literal;
    if (step > 0) name += " " + std::to_string(step + 1);
    return name;
  }

  // The name with its counter left out: equal for two readings of the
  // setting.
  std::string shape() const {
    if (!counted()) return at(0);
    std::array<std::string, 7> blank = values;
    // A NUL cannot occur in an accepted name, so the blanked counter is not mistaken for real
    // text, as an empty string might be.
    blank[4] = std::string(1, '\0');
    return matcher.replace_all(*pattern, blank);
  }
};

// An empty placeholder would match at a brace without moving forward, and replace_all would never
// end.
Result<PlaceholderMatcher> PlaceholderMatcher::build() {
  for (auto p : kPlaceholders)
    if (p.empty()) return fail("output-file-provider-init-replacer");
  return PlaceholderMatcher();
}

// One pass from left to right, and inserted values are not scanned again: an input called
// "{counter}.mov" keeps its braces in the output name. At a brace the first match in table order
// wins; a brace that starts no known placeholder is copied as text.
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

// The name is joined to a directory later, so anything that would leave that directory, name the
// directory itself or end the C string early is refused.
Result<void> check_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(refused(fmt::format("output-file-name-invalid name={}", name)));
  return {};
}

// Asks the file system that will hold the file for its limit. The output directory may not exist
// yet, so on an error the question moves up to the nearest parent that answers; if none does,
// NAME_MAX stands. The size is compared in bytes, not characters.
Result<void> check_name_length(std::string_view name, const std::string& directory) {
  std::string at = directory;
  long limit = NAME_MAX;
  while (true) {
    // pathconf returns -1 both for an error and for no limit, and only errno tells them apart, so
    // it must be cleared before each call.
    errno = 0;
    const long value = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (value >= 0) {
      limit = value;
      break;
    }
    // No limit at all.
    if (errno == 0) return {};
    const std::string parent = file_paths::parent_of(at);
    // parent_of returning its own argument means the top is reached; without this test the climb
    // would not end.
    if (parent == at) break;
    at = parent;
  }
  if (name.size() > static_cast<std::size_t>(limit))
    return fail(refused(fmt::format("output-file-name-too-long name={}", name)));
  return {};
}

Provider::Provider(Inputs inputs, PlaceholderMatcher matcher) : inputs_(std::move(inputs)), matcher_(matcher) {}

Result<std::shared_ptr<Provider>> Provider::create(Inputs inputs) {
  auto matcher = TRY_CTX(PlaceholderMatcher::build(), "output-file-provider-init-replacer");
  return std::shared_ptr<Provider>(new Provider(std::move(inputs), matcher));
}

// The closures share ownership of both stores, so these live as long as the provider, and they
// read at each call, so a changed setting counts from the next resolution on.
Result<std::shared_ptr<Provider>> Provider::create(std::shared_ptr<const mediapresets::storage::Storage> presets,
                                                   std::shared_ptr<const usersettings::storage::Storage> user_settings,
                                                   std::string default_pattern) {
  Inputs inputs;
  inputs.selected_file_params = [presets] { return presets->get_selected_file_params(); };
  inputs.output_file_counter = [user_settings] { return user_settings->get(usersettings::settings::output_file_counter); };
  inputs.default_pattern = std::move(default_pattern);
  return create(std::move(inputs));
}

std::shared_ptr<Provider> Provider::managed(const shell::App& app) { return app.state().get<Provider>(); }

// The copy starts with an empty book, so names are kept apart only among callers that share this
// one provider; two guarded providers do not see each other's reservations.
std::shared_ptr<Provider> Provider::guarded(HeldNamesSource held) const {
  std::shared_ptr<Provider> out(new Provider(inputs_, matcher_));
  out->held_ = std::move(held);
  out->book_ = std::make_shared<NameBook>();
  return out;
}

runtime::Task<Result<Provider::Naming>> Provider::naming(std::string pattern, std::string input_path,
                                                         nlohmann::json presets) const {
  // A pattern of nothing but whitespace counts as not set.
  if (utils::trim_unicode_whitespace(pattern).empty()) pattern = inputs_.default_pattern;
  Naming naming{matcher_};
  naming.pattern = std::move(pattern);
  naming.counter = co_await inputs_.output_file_counter();
  // The order must follow kPlaceholders: replace_all pairs them by index, and counted() and at()
  // take index 4 for the counter.
  naming.values = {
      input_stem(input_path),
      local_now("%Y-%m-%d"),
      local_now("%H-%M-%S"),
      std::to_string(static_cast<std::int64_t>(std::time(nullptr))),
      std::to_string(naming.counter),
      preset_type(presets, "quality", "original"),
      preset_type(presets, "resolution", "1x"),
  };
  co_return naming;
}

// Expands the pattern only: nothing is reserved or looked up among held names, so the result may
// be taken already.
runtime::Task<Result<std::string>> Provider::replace_pattern(std::string pattern, std::string input_path,
                                                             nlohmann::json presets) const {
  CO_TRY(Naming expanded, co_await naming(std::move(pattern), std::move(input_path), std::move(presets)));
  co_return expanded.at(0);
}

runtime::Task<Result<Provider::Settled>> Provider::free_name(std::string input_path, std::string directory,
                                                             Naming naming) const {
  // The name is joined to the output directory: it must stay one component.
  CO_TRY_VOID(check_single_component(naming.at(0)));
  // Everything is captured by value, so the job does not depend on the provider staying alive. It
  // belongs on the blocking pool because reserving waits on a mutex and may look up directories.
  auto settle = [book = book_, held = held_, input_path, directory, naming]() -> Result<Settled> {
    // The input's size rides on the same hop to the blocking pool.
    const std::uint64_t input_size = corvane::path::blocking::file_size(input_path).value_or(0);
    std::string name = naming.at(0);
    if (book) {
      const NameBook::NameAt name_at = [&naming](std::uint64_t step) { return naming.at(step); };
      name = TRY(book->reserve(input_path, directory, naming.shape(), name_at, held));
    }
    // Checked after reserving because a later step can be longer than step 0, as when 99 becomes
    // 100.
    TRY(check_name_length(name, directory));
    return Settled{std::move(name), input_size};
  };
  co_return co_await runtime::spawn_blocking(std::move(settle));
}

// Directory and name fall back separately, so a file may set one and take the other from the
// selected preset. With no directory in either, the output goes beside the input; with no name in
// either, the default pattern is used.
runtime::Task<Result<ResolvedOutputFile>> Provider::resolve_output_path(std::optional<CurrentFileParams> params,
                                                                        std::string input_path,
                                                                        nlohmann::json presets) const {
  ResolvedOutputFile out;
  out.inputFilePath = input_path;
  out.inputFileExtension = utils::file_extension(input_path).value_or("");

  std::optional<OutputFileDirectoryParams> directory = params ? params->outputDirectory : std::nullopt;
  if (!directory) {
    CO_TRY(CurrentFileParams selected, co_await inputs_.selected_file_params());
    directory = selected.outputDirectory;
  }
  if (directory) {
    // Stored before it was refused where it is set, or by an older version.
    if (auto absolute = check_output_directory(*directory); !absolute)
      co_return fail(refused(absolute.error().message()));
  }
  if (directory && std::holds_alternative<file_params::CustomDirectory>(*directory)) {
    out.outputDirectory = std::get<file_params::CustomDirectory>(*directory).directory;
  } else {
    // An empty path or a root has no directory to put the output beside, so it ends the
    // resolution.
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
  Naming chosen{matcher_};
  // A specific name leaves the pattern unset, so a clash is settled by " 2", " 3" and so on.
  if (const auto* specific = std::get_if<file_params::SpecificName>(&*name)) {
    chosen.literal = specific->name;
  } else {
    CO_TRY(Naming expanded,
           co_await naming(std::get<file_params::BuildFromPattern>(*name).pattern, input_path, presets));
    chosen = std::move(expanded);
  }
  CO_TRY(Settled settled, co_await free_name(input_path, out.outputDirectory, std::move(chosen)));
  out.outputFileName = std::move(settled.name);
  out.inputFileSize = settled.input_size;
  co_return out;
}

namespace {

// The directory resolve_temporary_output_paths puts its files in, created.
Result<std::string> stage_directory(const std::string& label, const ResolvedOutputFile& resolved, bool final_directory) {
  if (final_directory) {
    TRY(corvane::path::blocking::create_dir_all(resolved.outputDirectory));
    return resolved.outputDirectory;
  }
  // A subdirectory for each label keeps the stage files of different labels apart.
  std::string relative = TRY_CTX(corvane::path::join_string({kIntermediateOutputDir, label}),
                                 "output-file-intermediate-resolve-join-path");
  std::string dir = TRY_CTX(corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppCache),
                            "output-file-intermediate-resolve-path");
  TRY_CTX(corvane::path::blocking::create_dir_all(dir), "output-file-intermediate-create-dir");
  return dir;
}

// One stage file's path in `dir`, its name checked.
Result<std::string> stage_path(const std::string& label, const std::string& dir, const StagesFile& file,
                               bool final_directory) {
  // In the final directory the file keeps its real name, which can be too long once its extension
  // is added, although the bare name passed earlier. In the intermediate directory the hashed name
  // is used instead.
  const std::string& name = name_with_extension(file);
  if (final_directory) {
    TRY(check_name_length(name, dir));
    return corvane::path::join_string({dir, name});
  }
  return corvane::path::join_string({dir, intermediate_name(label, name)});
}

}  // namespace

// The paths come back in the order of `files`. On a failure the result holds both the error and
// the paths resolved before it, so a caller must look at `failure` before it pairs paths with
// files.
runtime::Task<StagePaths> resolve_temporary_output_paths(std::string label, ResolvedOutputFile resolved,
                                                         std::vector<StagesFile> files, bool place_in_final_directory) {
  // One hop to the blocking pool for every file. Each name is checked before
  // the directory is made, and the first failure ends the walk there.
  auto walk = [label = std::move(label), resolved = std::move(resolved), files = std::move(files),
               place_in_final_directory]() -> Result<StagePaths> {
    StagePaths walked;
    // Set by the first file that passes its checks and reused by the rest, so an empty list or a
    // refused first name creates no directory.
    std::optional<std::string> dir;
    for (const StagesFile& file : files) {
      // A lambda called on the spot, so that a failing TRY leaves only this step and not the walk,
      // which would lose the paths gathered so far.
      Result<std::string> path = [&]() -> Result<std::string> {
        TRY(check_single_component(name_with_extension(file)));
        // A temporary stage file may only live in the intermediate directory.
        if (place_in_final_directory && std::holds_alternative<ext::jsbridge::models::stages_file::Temporary>(file))
          return fail("temporary-file-in-final-path");
        if (!dir) {
          dir = TRY(stage_directory(label, resolved, place_in_final_directory));
        }
        return stage_path(label, *dir, file, place_in_final_directory);
      }();
      if (!path) {
        walked.failure = std::move(path).error();
        break;
      }
      walked.paths.push_back(std::move(*path));
    }
    return walked;
  };
  Result<StagePaths> walked = co_await runtime::spawn_blocking(std::move(walk));
  // This failure comes from the hop itself, as the walk reports its own inside StagePaths.
  if (!walked) co_return StagePaths{{}, std::move(walked).error()};
  co_return std::move(*walked);
}

runtime::Task<Result<std::string>> resolve_temporary_output_path(std::string label, ResolvedOutputFile resolved,
                                                                 StagesFile file, bool place_in_final_directory) {
  std::vector<StagesFile> one{std::move(file)};
  StagePaths paths =
      co_await resolve_temporary_output_paths(std::move(label), std::move(resolved), std::move(one), place_in_final_directory);
  if (paths.failure) co_return fail(std::move(*paths.failure));
  // One file went in and no failure came back, so there is exactly one path.
  co_return std::move(paths.paths.front());
}

}  // namespace quenlo::features::mf::output_file
