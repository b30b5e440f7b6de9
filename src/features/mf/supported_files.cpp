/*
 * Expands given paths into the media files they stand for and ties each file back to the entry it
 * came from. collect reads the settings first, then runs collect_with through spawn_blocking,
 * where one Collector takes the paths in turn, adding files directly and walking folders. Files
 * are recognised by extension through media_type_of. distinct_inputs reduces the entries to one
 * per path, and pair_with_inputs gives each collected path a copy of the entry that names or
 * encloses it.
 */
#include "features/mf/supported_files.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "utils/file_extension.hpp"
#include "utils/lower_case.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::mf::supported_files {

namespace {

// Missing and Other are ordinary results that the Collector skips; only a failed metadata call
// becomes an error.
enum class Kind : std::uint8_t { File, Directory, Missing, Other };

Error errno_error(int err) { return Error::msg(std::strerror(err)); }

// From the path's own metadata; a link is followed once, and only a link to
// a regular file counts as a file.
Result<Kind> kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path can vanish between being listed and being looked at, so absence is a result and not a
    // failure that would end the whole collection.
    if (errno == ENOENT) return Kind::Missing;
    return fail(errno_error(errno).context("supported-files-metadata-error path=" + path));
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (!S_ISLNK(st.st_mode)) return Kind::Other;
  if (::stat(path.c_str(), &st) != 0) {
    // The link exists but its target doesn't, so a dangling link counts as missing.
    if (errno == ENOENT) return Kind::Missing;
    return fail(errno_error(errno).context("supported-files-symlink-target-error path=" + path));
  }
  // A link to a folder ends up as Other, so the walk doesn't descend through links and can't be
  // led round in a circle by them.
  return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

bool contains(const std::vector<MediaType>& types, MediaType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Whether a walk entry at this depth is read: below the limit, or no limit.
bool within(const usersettings::DropDirectoriesDepth& limit, std::uint64_t depth) {
  // With a limit of 1, depth 0 passes and depth 1 doesn't, so only the root folder's own entries
  // are read. A limit of 0 reads nothing.
  const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&limit);
  return !limited || depth < limited->depth;
}

// The check keeps the root folder from giving "//name".
std::string join(const std::string& dir, const char* name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The entries of one directory, in the order the file system lists them.
Result<std::vector<std::string>> read_dir(const std::string& dir) {
  // Closes the directory on every way out, including the error returns below.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return fail(errno_error(errno).context("supported-files-read-dir-error path=" + dir));
  std::vector<std::string> entries;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return fail(errno_error(errno).context("supported-files-read-dir-entry-error path=" + dir));
      break;
    }
    // Following these would lead the walk back into the same folder or up into its parent.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(join(dir, entry->d_name));
  }
  return entries;
}

// Gathers files over several add_given calls, with one shared list and one shared set of seen
// paths. It keeps references to the settings and the restriction, so both must outlive it.
class Collector {
 public:
  Collector(const Settings& settings, const std::optional<std::vector<MediaType>>& restriction)
      : settings_(settings), restriction_(restriction) {}

  Result<void> add_given(const std::string& path) {
    // Relative paths and paths holding a NUL are passed over without an error. The system calls
    // take C strings and would cut such a path at the NUL.
    if (!path.starts_with('/') || utils::holds_nul(path)) return {};
    switch (TRY(kind_of(path))) {
      case Kind::File:
        // A file given directly has to pass the restriction but not drop_media_types, which
        // applies only to files found in a walk.
        if (auto type = media_type_of(path, settings_.extensions); type && allowed(*type)) append(path);
        return {};
      case Kind::Directory:
        if (settings_.enable_drop_directories) return walk(path);
        return {};
      case Kind::Missing:
      case Kind::Other:
        return {};
    }
    return {};
  }

  // Moves the list out, so it can be called only on a Collector that is being given up.
  std::vector<std::string> take() && { return std::move(found_); }

 private:
  // No restriction lets every type through, whereas a restriction with an empty list lets none
  // through.
  bool allowed(MediaType type) const { return !restriction_ || contains(*restriction_, type); }

  void append(const std::string& path) {
    // Keeps the first position of each path: given "/a/x.mp4" and then "/a", the walk doesn't list
    // x.mp4 again. Paths are compared as text, so different spellings of one file both stay.
    if (seen_.insert(path).second) found_.push_back(path);
  }

  // Depth first: the subfolder found last is read first.
  Result<void> walk(const std::string& root) {
    std::vector<std::pair<std::string, std::uint64_t>> stack{{root, 0}};
    while (!stack.empty()) {
      // The entry is moved out before pop_back destroys it.
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      // Subfolders were already checked when pushed, so this decides only for the root, where a
      // limit of 0 stops the walk.
      if (!within(settings_.depth, depth)) continue;
      // A folder that can't be read, or an entry whose metadata call fails, ends the whole walk
      // with that error.
      for (const std::string& entry : TRY(read_dir(dir))) {
        switch (TRY(kind_of(entry))) {
          case Kind::File: {
            // Leaves the switch, not the loop, so only this entry is skipped.
            if (!utils::is_valid_utf8(entry)) break;
            const auto type = media_type_of(entry, settings_.extensions);
            if (type && contains(settings_.drop_media_types, *type) && allowed(*type)) append(entry);
            break;
          }
          case Kind::Directory:
            // With a limit of 2, a subfolder of the root has depth 1 and is pushed, while one
            // inside it would have depth 2 and is not.
            if (within(settings_.depth, depth + 1)) stack.emplace_back(entry, depth + 1);
            break;
          case Kind::Missing:
          case Kind::Other:
            break;
        }
      }
    }
    return {};
  }

  const Settings& settings_;
  const std::optional<std::vector<MediaType>>& restriction_;
  std::vector<std::string> found_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

runtime::Task<Settings> read_settings(const usersettings::storage::Storage& store,
                                      const remote_config_manifest::storage::Storage& manifest) {
  Settings settings;
  auto extensions = co_await manifest.get_extension_media_types();
  // On failure the extensions keep their default and the error isn't passed on.
  if (extensions) settings.extensions = std::move(*extensions);
  settings.enable_drop_directories = co_await store.get(usersettings::settings::enable_drop_directories);
  settings.depth = co_await store.get(usersettings::settings::drop_directories_depth);
  settings.drop_media_types = co_await store.get(usersettings::settings::drop_directories_media_types);
  co_return settings;
}

std::optional<MediaType> media_type_of(std::string_view path, const ExtensionMap& extensions) {
  const auto extension = utils::file_extension(std::string(path));
  if (!extension) return std::nullopt;
  // The extension is lowered before the lookup, so the map's keys have to be lower case to be
  // found.
  const auto found = extensions.find(utils::lower_case(*extension));
  if (found == extensions.end()) return std::nullopt;
  return found->second;
}

Result<std::vector<std::string>> collect_with(const Settings& settings, const std::vector<std::string>& paths,
                                              const std::optional<std::vector<MediaType>>& restriction) {
  Collector collector(settings, restriction);
  // The first failing path returns its error, and the files found so far are dropped.
  for (const std::string& path : paths) TRY(collector.add_given(path));
  return std::move(collector).take();
}

runtime::Task<Result<std::vector<std::string>>> collect(const usersettings::storage::Storage& store,
                                                        const remote_config_manifest::storage::Storage& manifest,
                                                        std::vector<std::string> paths,
                                                        std::optional<std::vector<MediaType>> restriction) {
  Settings settings = co_await read_settings(store, manifest);
  // Captures by reference, which holds because the coroutine owns settings, paths and restriction
  // and stays suspended until the walk is done.
  auto walk = [&] { return collect_with(settings, paths, restriction); };
  co_return co_await runtime::spawn_blocking(walk);
}

std::vector<InputFile> distinct_inputs(const std::vector<InputFile>& inputs) {
  std::vector<InputFile> distinct;
  std::unordered_map<std::string, std::size_t> index;
  for (const InputFile& input : inputs) {
    // A repeated path keeps its first position but takes the last entry's values: A1, B, A2 gives
    // A2, B.
    auto [it, fresh] = index.emplace(input.absolutePath, distinct.size());
    if (fresh)
      distinct.push_back(input);
    else
      distinct[it->second] = input;
  }
  return distinct;
}

std::vector<InputFile> pair_with_inputs(const std::vector<InputFile>& distinct,
                                        const std::vector<std::string>& collected,
                                        const std::vector<std::string>& excluded) {
  const std::unordered_set<std::string> skip(excluded.begin(), excluded.end());
  // Each entry by its path (the first of equal ones), and by the folder it
  // encloses: a collected path looks its own path and its ancestors up
  // rather than comparing itself with every entry.
  std::unordered_map<std::string_view, const InputFile*> by_path;
  // The keys are views into the strings of distinct, and the values point at its elements, so
  // distinct must not change while these maps are in use.
  std::unordered_map<std::string_view, std::vector<const InputFile*>> by_folder;
  for (const InputFile& input : distinct) {
    by_path.try_emplace(input.absolutePath, &input);
    // Files "/a/" under "/a", to match the ancestors cut out below; a lone "/" is kept. Since "/a"
    // and "/a/" then share a key, each folder holds a list.
    std::string_view folder = input.absolutePath;
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    by_folder[folder].push_back(&input);
  }
  std::vector<InputFile> out;
  for (const std::string& path : collected) {
    if (skip.contains(path)) continue;
    const InputFile* owner = nullptr;
    // An entry for the very path wins over any enclosing folder.
    if (const auto exact = by_path.find(path); exact != by_path.end()) owner = exact->second;
    if (!owner) {
      // The longest enclosing entry; among equal lengths the later one.
      auto consider = [&](std::string_view folder) {
        const auto found = by_folder.find(folder);
        if (found == by_folder.end()) return;
        // Lengths are those of the paths as given, so "/a/" beats "/a". Comparing pointers gives
        // the later entry because all of them lie in the same vector.
        for (const InputFile* input : found->second)
          if (!owner || input->absolutePath.size() > owner->absolutePath.size() ||
              (input->absolutePath.size() == owner->absolutePath.size() && input > owner))
            owner = input;
      };
      const std::string_view view = path;
      // For "/a/b/c.mp4" this looks up "", "/a" and "/a/b". Cutting only at slashes keeps
      // "/ab/c.mp4" from matching an entry "/a".
      for (std::size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1))
        consider(view.substr(0, slash));
      // The loop turns the leading slash into an empty prefix, so the root folder needs its own
      // lookup.
      if (view.starts_with('/') && view.size() > 1) consider("/");
    }
    // A collected path that no entry names or encloses is left out of the result.
    if (!owner) continue;
    // Everything but the path is inherited from the entry, so files from one folder share its
    // other values.
    InputFile file = *owner;
    file.absolutePath = path;
    out.push_back(std::move(file));
  }
  return out;
}

// Asks for the alternatives by type, so reordering the variant doesn't affect the answer.
bool excludes_predicted_outputs(const MediaFileSource& source) {
  return std::holds_alternative<source::WatchDirectories>(source) ||
         std::holds_alternative<source::ClipboardMonitor>(source);
}

}  // namespace quenlo::features::mf::supported_files
