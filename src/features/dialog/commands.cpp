/*
 * Turns the options of an open request into a checked panel request, awaits the user's choice and
 * returns the paths as text. Checking is finished before the panel is asked for, so a refused
 * request shows nothing, and the first problem found ends it. The picker for files and folders
 * together takes no options and skips the checks.
 */
#include "features/dialog/commands.hpp"

#include <fmt/format.h>

#include <string_view>

#include "utils/strings.hpp"

namespace quenlo::features::dialog::commands {
namespace {

// What a panel can show; anything beyond is refused rather than cut.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxFilters = 64;
// Counted over all filters of one request together, whereas kMaxExtension bounds the bytes of a
// single extension.
constexpr std::size_t kMaxExtensions = 256;
constexpr std::size_t kMaxExtension = 64;

// Gives every refusal the same prefix; the returned value converts to a Result of whatever type
// the caller returns.
std::unexpected<Error> refused(std::string_view why) { return fail(fmt::format("dialog-open-options {}", why)); }

// An absent text becomes an empty one. The limit is inclusive, so 4096 bytes pass; `key` only
// names the field in the message.
Result<std::string> checked_text(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::string();
  if (text->size() > kMaxText) return refused(fmt::format("{} longer than {} bytes", key, kMaxText));
  if (text->find('\0') != std::string::npos) return refused(fmt::format("{} holds a NUL", key));
  return *text;
}

// An extension becomes a pattern: it is a name's ending, never a pattern
// of its own.
Result<void> check_extension(std::string_view extension) {
  if (extension.empty()) return refused("an extension is empty");
  if (extension.size() > kMaxExtension) return refused(fmt::format("an extension is longer than {} bytes", kMaxExtension));
  // The explicit length 7 keeps the NUL in the set, since a view made from the bare literal would
  // stop before it. A dot is allowed: "tar.gz" passes, "*.png" is refused.
  if (extension.find_first_of(std::string_view("*?[]\\/\0", 7)) != std::string_view::npos)
    return refused(fmt::format("extension `{}` holds a pattern or path character", utils::utf8_lossy(extension)));
  return {};
}

Result<std::vector<shell::FileFilter>> checked_filters(const std::vector<OpenDialogFilter>& filters) {
  if (filters.size() > kMaxFilters) return refused(fmt::format("more than {} filters", kMaxFilters));
  std::vector<shell::FileFilter> out;
  std::size_t extensions = 0;
  for (const auto& filter : filters) {
    shell::FileFilter f;
    f.name = TRY(checked_text(filter.name, "a filter's name"));
    // Added up before the entries are copied, so an oversized list is refused early. Filters with
    // 200 and 57 extensions reach 257 and fail at the second.
    extensions += filter.extensions.size();
    if (extensions > kMaxExtensions) return refused(fmt::format("more than {} extensions", kMaxExtensions));
    for (const auto& extension : filter.extensions) {
      TRY(check_extension(extension));
      f.extensions.push_back(extension);
    }
    out.push_back(std::move(f));
  }
  return out;
}

shell::OpenForm form_of(bool directory, bool multiple) {
  if (directory) return multiple ? shell::OpenForm::folders : shell::OpenForm::one_folder;
  return multiple ? shell::OpenForm::files : shell::OpenForm::one_file;
}

}  // namespace

std::vector<std::string> paths_to_strings(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(utils::utf8_lossy(path.native()));
  return out;
}

Result<shell::OpenFileDialog> open_dialog_request(const OpenDialogOptions& options, std::string window) {
  const bool directory = options.directory.value_or(false);
  shell::OpenFileDialog request;
  request.window = std::move(window);
  request.form = form_of(directory, options.multiple.value_or(false));
  request.start_folder = TRY(checked_text(options.default_path, "defaultPath"));
  request.title = TRY(checked_text(options.title, "title"));
  if (options.filters) {
    // Checked for the folder forms too, so a bad filter fails the request even where filters would
    // not be used.
    auto filters = TRY(checked_filters(*options.filters));
    // The folder forms offer folders only.
    if (!directory) request.filters = std::move(filters);
  }
  return request;
}

runtime::Task<Result<std::vector<std::string>>> open(std::string window, OpenDialogOptions options,
                                                     std::shared_ptr<shell::Dialogs> dialogs) {
  CO_TRY(shell::OpenFileDialog request, open_dialog_request(options, std::move(window)));
  // An error from the panel is passed on to the caller; `request` is moved and must not be used
  // afterwards.
  CO_TRY(std::vector<std::filesystem::path> paths, co_await dialogs->open_files(std::move(request)));
  co_return paths_to_strings(paths);
}

runtime::Task<Result<std::vector<std::string>>> pick_files_or_folders(std::string window,
                                                                      std::shared_ptr<shell::Dialogs> dialogs) {
  shell::OpenFileDialog request;
  request.window = std::move(window);
  // This form is reachable only here, as form_of never yields it from the two switches.
  request.form = shell::OpenForm::files_or_folders;
  CO_TRY(std::vector<std::filesystem::path> paths, co_await dialogs->open_files(std::move(request)));
  co_return paths_to_strings(paths);
}

}  // namespace quenlo::features::dialog::commands
