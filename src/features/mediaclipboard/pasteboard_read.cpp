/*
 * Turns the clipboard's content into local file paths. read_paths makes the cache directories and
 * calls read_pasteboard, which asks for the offered targets, parses one of the two file list forms
 * into paths, and then saves the first media target it knows as a new file whose path goes last.
 * Directory creation and file writing run through spawn_blocking, off the calling coroutine.
 * Failures come back as a Result, with context added at each level.
 */
#include "features/mediaclipboard/pasteboard_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "corvane/path.hpp"
#include "platform/file_uri.hpp"
#include "runtime/runtime.hpp"
#include "shell/pasteboard.hpp"

namespace quenlo::features::mediaclipboard {
namespace {

// A new kind needs a row here and a larger array size; the extension becomes the ending of the
// file written for it.
constexpr std::array<PasteboardDataType, 7> kDataTypes{{
    {"image/png", "png"},
    {"image/heic", "heic"},
    {"image/tiff", "tiff"},
    {"application/pdf", "pdf"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
}};

// How many taken names a write steps over before it gives up.
constexpr int kMaxNameAttempts = 1000;

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
// newline adds no empty line, but blank lines in between are kept, so positions match the text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // The last line had no newline. Going on would compute npos + 1, which wraps to 0, and the
    // loop would remove nothing and never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void add_uri(std::string_view line, std::vector<std::string>& paths) {
  if (line.empty() || line.front() == '#' || !platform::is_file_uri(line)) return;
  auto path = platform::file_uri_path(line);
  if (path && !path->empty()) paths.push_back(std::move(*path));
}

// Writes the bytes into a new file of the directory; never over another one.
Result<std::string> write_new_file(const std::string& dir, std::int64_t now_ms, std::string_view extension,
                                   const std::string& bytes) {
  // The 0 is the item number. For 1700 and "png" the names tried are pasted-1700-0.png,
  // pasted-1700-0-2.png, pasted-1700-0-3.png and so on.
  const std::string base = "pasted-" + std::to_string(now_ms) + "-0";
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string name =
        base + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + "." + std::string(extension);
    const std::string path = (std::filesystem::path(dir) / name).string();
    // O_CREAT with O_EXCL makes the check and the creation one step: a name that exists fails with
    // EEXIST and the next is tried, with no gap in which another writer could take it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail("macos-pasteboard-item-write-file-error " + path + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write may store fewer bytes than asked, so the loop continues from `written`; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is saved first because close and unlink may change it. The partly written file is
        // removed.
        const int failed = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail("macos-pasteboard-item-write-file-error " + path + ": " + std::strerror(failed));
      }
      written += static_cast<std::size_t>(n);
    }
    // close can still report an error from the earlier writes, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return fail("macos-pasteboard-item-write-file-error " + path + ": " + std::strerror(errno));
    return path;
  }
  return fail("macos-pasteboard-item-write-file-error " + base + ": every name is taken");
}

runtime::Task<Result<void>> make_directory(std::string relative, std::string resolve_context,
                                           std::string create_context) {
  CO_TRY_CTX(std::string dir, corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppCache),
             resolve_context);
  auto create = [dir]() -> Result<void> {
    std::error_code failed;
    // A directory that already exists is not an error, so this can run before every read.
    std::filesystem::create_directories(dir, failed);
    if (failed) return fail(dir + ": " + failed.message());
    return {};
  };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(create)), create_context);
  co_return Result<void>{};
}

}  // namespace

std::span<const PasteboardDataType> pasteboard_data_types() { return kDataTypes; }

std::vector<std::string> paths_of_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  for (const auto line : lines(text)) add_uri(line, paths);
  return paths;
}

std::vector<std::string> paths_of_gnome_copied_files(std::string_view text) {
  std::vector<std::string> paths;
  const auto all = lines(text);
  // Starts at 1 to step over the operation line; an empty text has no lines and gives no paths.
  for (std::size_t i = 1; i < all.size(); ++i) add_uri(all[i], paths);
  return paths;
}

std::string pasted_file_name(std::int64_t now_ms, std::size_t item, std::string_view extension) {
  return "pasted-" + std::to_string(now_ms) + "-" + std::to_string(item) + "." + std::string(extension);
}

runtime::Task<Result<std::vector<std::string>>> read_pasteboard(std::shared_ptr<shell::Pasteboard> pasteboard,
                                                                std::string pasted_dir, std::int64_t now_ms) {
  CO_TRY_CTX(std::vector<std::string> targets, co_await pasteboard->targets(), "cmd-v-pasteboard-extract-paths");
  auto offered = [&targets](std::string_view t) { return std::ranges::find(targets, t) != targets.end(); };

  std::vector<std::string> paths;
  // Only one of the two forms is read: an owner may offer the same files in both, and reading both
  // would list them twice.
  if (offered("text/uri-list")) {
    CO_TRY_CTX(std::string list, co_await pasteboard->read("text/uri-list"), "cmd-v-pasteboard-extract-paths");
    paths = paths_of_uri_list(list);
  } else if (offered("x-special/gnome-copied-files")) {
    CO_TRY_CTX(std::string list, co_await pasteboard->read("x-special/gnome-copied-files"),
               "cmd-v-pasteboard-extract-paths");
    paths = paths_of_gnome_copied_files(list);
  }

  // The owner's order decides which media kind is taken, not the table's.
  const PasteboardDataType* kind = nullptr;
  std::string target;
  // With targets text/html, image/jpeg, image/png the JPEG is taken, although PNG comes first in
  // the table.
  for (const auto& t : targets) {
    const auto found = std::ranges::find(kDataTypes, std::string_view(t), &PasteboardDataType::target);
    if (found != kDataTypes.end()) {
      kind = &*found;
      target = t;
      break;
    }
  }
  // No known media kind: the result is the file paths alone, possibly none, and nothing is
  // written.
  if (kind == nullptr) co_return paths;

  CO_TRY_CTX(std::string data, co_await pasteboard->read(target), "macos-pasteboard-item-data-error",
             "cmd-v-pasteboard-extract-paths-data");
  const std::string_view extension = kind->extension;
  // The references point into this coroutine's frame, which stays alive while it waits for the job
  // below.
  auto write = [&pasted_dir, now_ms, extension, &data] { return write_new_file(pasted_dir, now_ms, extension, data); };
  CO_TRY_CTX(std::string file, co_await runtime::spawn_blocking(std::move(write)),
             "cmd-v-pasteboard-extract-paths-data");
  paths.push_back(std::move(file));
  co_return paths;
}

runtime::Task<Result<std::vector<std::string>>> read_paths(std::shared_ptr<shell::Pasteboard> pasteboard,
                                                           std::int64_t now_ms) {
  // Failing to make either directory ends the read before the clipboard is asked for anything.
  CO_TRY_VOID(co_await make_directory("macos-temporary-items-screencaptureui", "pasteboard-combined-dir-screenshots-error",
                                      "pasteboard-combined-create-tmp-directory-screenshots-error"));
  CO_TRY_VOID(co_await make_directory("macos-temporary-items-pasted", "pasteboard-combined-dir-pasted-error",
                                      "pasteboard-combined-create-tmp-directory-pasted-error"));
  CO_TRY_CTX(std::string pasted, corvane::path::resolve_string("macos-temporary-items-pasted",
                                                               corvane::path::BaseDirectory::AppCache),
             "pasteboard-combined-dir-pasted-error");
  CO_TRY_CTX(std::vector<std::string> paths, co_await read_pasteboard(std::move(pasteboard), pasted, now_ms),
             "pasteboard-combined-extract-paths-error");
  co_return paths;
}

}  // namespace quenlo::features::mediaclipboard
