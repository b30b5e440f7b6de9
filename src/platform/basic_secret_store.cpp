/*
 * Keeps secrets in a plain text file that only the user may open. Each operation takes the store's
 * mutex, checks the item's name and loads the whole file afresh; a change edits the list in memory
 * and writes the file anew through a temporary one. The owner, type and mode of the file are
 * checked at every load, and those of its directory at every save. While the file has never been
 * seen, a read that finds none also asks the other store and looks for data files before it
 * answers that nothing is stored.
 */
#include "platform/basic_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "error/error.hpp"
#include "utils/owned_fd.hpp"
#include "utils/strings.hpp"
namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// Far above what one passphrase needs; a larger file is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;
// In bytes, for the service and the account separately.
constexpr std::size_t kMaxNameSize = 512;
constexpr std::string_view kHeader =
    "# Secrets of Quenlo started with --password-store=basic: keep this file private (mode 0600).\n";

// One line of the file in memory. The secret is held as raw bytes here and is hex only on disk.
struct Entry {
  std::string service;
  std::string account;
  std::string secret;
};
using Entries = std::vector<Entry>;

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

SecretStoreError failure(std::int32_t status, std::string text) { return SecretStoreError{status, std::move(text)}; }

// Callers pass errno as an argument, so it is taken before the text is built and cannot be changed
// by that work.
SecretStoreError os_failure(const std::string& what, const fs::path& path, int code) {
  return failure(secret_status::io_failed, what + " " + path.string() + ": " + os_text(code));
}

// Names are written as they are, between spaces: one printable token each.
bool storable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize) return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass; as negative chars they would
  // count as control characters.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// A space inside a name would shift the fields of its line, and a line break would split it, so
// such names are refused before the file is touched.
SecretResult<void> check_id(const SecretItemId& id) {
  if (storable_name(id.service) && storable_name(id.account)) return {};
  return std::unexpected(failure(secret_status::failed, "an item name that the secret file cannot hold"));
}

// "<service> <account> <hex of the secret>" a line; "#" starts a comment.
SecretResult<Entries> parse(std::string_view text, const fs::path& file) {
  Entries entries;
  // Counts blank lines and comments too, so the number in the message matches what an editor
  // shows.
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break consumes all that is left; end + 1 would wrap to 0 there
    // and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::optional<std::string> secret;
    // "app key 6869" has its spaces at 3 and 7: the service is "app", the account is the 3
    // characters from 4, "key", and the hex gives "hi".
    if (second != std::string_view::npos) secret = utils::from_hex(line.substr(second + 1));
    Entry entry;
    if (secret) {
      entry.service = std::string(line.substr(0, first));
      entry.account = std::string(line.substr(first + 1, second - first - 1));
      entry.secret = std::move(*secret);
    }
    // One bad line fails the whole file. Skipping it would let the next save drop that secret for
    // good.
    if (!secret || !storable_name(entry.service) || !storable_name(entry.account))
      return std::unexpected(failure(secret_status::malformed, "line " + std::to_string(number) + " of " +
                                                                   file.string() + " is not a stored secret"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// What belongs to another user is not trusted with a secret.
SecretResult<void> ours(const struct stat& st, const fs::path& path, const std::string& fix) {
  // The effective user counts, as it does when the system checks access to files.
  if (st.st_uid == ::geteuid()) return {};
  return std::unexpected(failure(secret_status::file_refused, path.string() + " belongs to user " +
                                                                  std::to_string(st.st_uid) + ", not to you" + fix));
}

// The file's entries; nothing when there is no file. A file that is not the
// user's alone is refused before a byte of it is read.
SecretResult<std::optional<Entries>> load(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps a named pipe from blocking
  // the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  utils::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int code = errno;
    // A missing directory ends here too, so a first start counts as having no file.
    if (code == ENOENT) return std::optional<Entries>();
    if (code == ELOOP)
      return std::unexpected(
          failure(secret_status::file_refused, file.string() + " is a symbolic link: the secret file must be a plain file"));
    return std::unexpected(os_failure("reading", file, code));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read
  // below even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("reading", file, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(failure(secret_status::file_refused, file.string() + " is not a plain file"));
  TRY(ours(st, file,
           ": the secret file must be yours alone (chown it to yourself, then chmod 600 " + file.string() + ")"));
  // Any right for group or others refuses the file: 0640 leaves 040 and is refused, while 0600 and
  // 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(failure(secret_status::file_refused,
                                   file.string() + " may be opened by others (mode " + mode +
                                       "): make it yours alone with chmod 600 " + file.string()));
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure("reading", file, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held. A file of exactly
    // 65536 bytes still passes.
    if (text.size() > kMaxFileSize)
      return std::unexpected(failure(secret_status::malformed, file.string() + " is larger than a secret file can be"));
  }
  Entries entries = TRY(parse(text, file));
  return std::optional<Entries>(std::move(entries));
}

// The directory, created with mode 0700 where missing, must be the user's;
// one that others may enter is closed to them first.
SecretResult<void> prepare_directory(const fs::path& dir) {
  fs::path at;
  // Creates each level in turn: for /home/u/.config/quenlo first "/", then "/home" and so on.
  // EEXIST is the usual answer for the upper levels, whose owner and mode are left alone.
  for (const fs::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_failure("creating", at, errno));
  }
  struct stat st {};
  // Follows links, so a directory reached through a symbolic link is judged by its target.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_failure("reading", dir, errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(failure(secret_status::file_refused, dir.string() + " is not a directory"));
  TRY(ours(st, dir, ""));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(os_failure("closing", dir, errno));
  return {};
}

// Makes a rename or an unlink in the directory last through a crash. The change itself is already
// done by then, so a failure here is not reported.
void sync_directory(const fs::path& dir) {
  utils::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

SecretResult<void> write_all(int fd, std::string_view text, const fs::path& file) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, as repeating it could loop forever.
    if (n <= 0) return std::unexpected(os_failure("writing", file, n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Written whole to a private temporary file beside it, then renamed over it:
// a reader sees the old file or the new one, never a part.
SecretResult<void> save(const fs::path& file, const Entries& entries) {
  const fs::path dir = file.parent_path();
  TRY(prepare_directory(dir));
  // The text is built from the entries alone, so comments added to the file by hand are lost at
  // the next save.
  std::string text(kHeader);
  for (const Entry& e : entries) text += e.service + ' ' + e.account + ' ' + utils::to_hex(e.secret) + '\n';
  std::string temporary = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  utils::OwnedFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_failure("creating a file in", dir, errno));
  // Gathers every failure after the temporary file exists, so that one place below removes it.
  auto written = [&]() -> SecretResult<void> {
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_failure("closing", temporary, errno));
    TRY(write_all(fd.get(), text, temporary));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_failure("writing", temporary, errno));
    // Closed before the rename, so that an error reported only at close still leaves the old file
    // in place.
    if (fd.close() != 0) return std::unexpected(os_failure("writing", temporary, errno));
    if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(os_failure("replacing", file, errno));
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  sync_directory(dir);
  return {};
}

// The first match counts. The iterator points into the vector, so an insertion or removal can
// invalidate it.
Entries::iterator find(Entries& entries, const SecretItemId& id) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->service == id.service && it->account == id.account) return it;
  return entries.end();
}

// The store over one file. It keeps no copy of the secrets between calls, so a change made to the
// file by hand is seen by the next call.
class BasicSecretStore final : public SecretStore {
 public:
  explicit BasicSecretStore(BasicSecretStoreOptions options) : options_(std::move(options)) {}

  SecretResult<std::optional<std::string>> read(const SecretItemId& id) override {
    std::lock_guard lock(mutex_);
    TRY(usable(id));
    std::optional<Entries> entries = TRY(load(options_.file));
    if (!entries) {
      // Only while the file has never been seen: an error from here reaches the caller in place of
      // "nothing stored".
      if (!vouched_) TRY(nothing_elsewhere(id));
      return std::optional<std::string>();
    }
    // Set before the search: a file that exists answers for every item, so one it lacks is simply
    // not stored and no other place is asked.
    vouched_ = true;
    auto it = find(*entries, id);
    if (it == entries->end()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(it->secret));
  }

  // The second argument is ignored, as the file has no place for it.
  SecretResult<void> write(const SecretItemId& id, std::string_view, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    TRY(usable(id));
    // Only a missing file starts an empty list. One that is refused or malformed returns its
    // error, so it is never overwritten.
    Entries entries = TRY(load(options_.file)).value_or(Entries());
    auto it = find(entries, id);
    // insert may move the entries in memory, so its result replaces the old iterator.
    if (it == entries.end()) it = entries.insert(entries.end(), Entry{id.service, id.account, {}});
    it->secret = std::string(secret);
    TRY(save(options_.file, entries));
    // After the save only, since a failed one may have left no file behind.
    vouched_ = true;
    return {};
  }

  // Idempotent: a missing file or a missing item is a success and writes nothing.
  SecretResult<void> erase(const SecretItemId& id) override {
    std::lock_guard lock(mutex_);
    TRY(usable(id));
    std::optional<Entries> entries = TRY(load(options_.file));
    if (!entries) return {};
    auto it = find(*entries, id);
    if (it == entries->end()) return {};
    entries->erase(it);
    // The last secret takes the file with it.
    if (entries->empty()) return remove_basic_secret_file(options_.file);
    return save(options_.file, *entries);
  }

 private:
  SecretResult<void> usable(const SecretItemId& id) const {
    // An empty path stands for no usable directory and is refused before any file call.
    if (options_.file.empty())
      return std::unexpected(failure(secret_status::io_failed,
                                     "no directory for the secret file: set HOME or XDG_CONFIG_HOME"));
    return check_id(id);
  }

  // Without a file, "nothing stored" must be true of every place the secret
  // could be: else the caller would make a new one and lose what the old
  // one opens.
  SecretResult<void> nothing_elsewhere(const SecretItemId& id) const {
    const std::string missing = "no file " + options_.file.string() + " holds this secret";
    if (options_.other_store) {
      // An item found there stops the read, and so does any error but `unavailable`. If the
      // service is unavailable or holds no such item, the data files decide.
      auto there = options_.other_store->read(id);
      if (there && there->has_value())
        return std::unexpected(failure(secret_status::other_store,
                                       missing + ", but the secret service does: start Quenlo without "
                                                 "--password-store=basic to use it"));
      if (!there && there.error().status != secret_status::unavailable)
        return std::unexpected(failure(secret_status::other_store,
                                       missing + ", and the secret service cannot tell whether it does (" +
                                           there.error().description +
                                           "): unlock the keyring, then start Quenlo without --password-store=basic"));
    }
    if (options_.data_files) {
      for (const fs::path& data : options_.data_files()) {
        struct stat st {};
        // Only ENOENT shows that a data file is absent. A dangling link counts as present, since
        // lstat does not follow it, and any other error stops the read as well.
        if (::lstat(data.c_str(), &st) != 0 && errno == ENOENT) continue;
        return std::unexpected(failure(
            secret_status::other_store,
            missing + ", but " + data.string() + " exists, and only that secret opens it: start Quenlo without "
                      "--password-store=basic where the keyring that holds it answers, or put the file back; "
                      "to start afresh instead, move " + data.parent_path().string() + " away"));
      }
    }
    return {};
  }

  BasicSecretStoreOptions options_;
  // Held from the load to the save, so that two threads writing different items cannot overwrite
  // each other's change.
  std::mutex mutex_;
  // The file was read or written once: it is the store from then on, and a
  // missing file only means that its last secret was erased.
  bool vouched_ = false;
};

// Unset, empty and relative values all count as missing; a relative one would make the place
// depend on the working directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

// With XDG_CONFIG_HOME unset and HOME=/home/u this is /home/u/.config/quenlo/secrets. Without a
// usable value in either variable there is no path.
std::optional<fs::path> basic_secret_file() {
  std::optional<fs::path> config = absolute_env("XDG_CONFIG_HOME");
  if (!config) {
    const std::optional<fs::path> home = absolute_env("HOME");
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "quenlo" / "secrets";
}

std::shared_ptr<SecretStore> make_basic_secret_store(BasicSecretStoreOptions options) {
  return std::make_shared<BasicSecretStore>(std::move(options));
}

// A file that is already gone is a success, so the call can be repeated.
SecretResult<void> remove_basic_secret_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_failure("removing", file, errno));
  sync_directory(file.parent_path());
  return {};
}

}  // namespace quenlo::platform
