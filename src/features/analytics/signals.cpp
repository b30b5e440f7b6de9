/*
 * Keeps a small record of a signal that ends the process and reports it at the next start.
 * start_signal_listener first takes the previous run's record into memory, then installs the
 * handlers and starts a thread. For fatal signals the handler writes the record itself; for queued
 * ones it sets a flag and wakes the thread, which writes the record and then asks the application
 * to quit. On the reading side, read_recovery_file turns the taken record into an event for the
 * tracker. Handler and watch share process-wide globals, so one watch can exist at a time.
 */
#include "features/analytics/signals.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvane/config/models.hpp"
#include "corvane/path.hpp"
#include "features/analytics/tracker.hpp"
#include "runtime/runtime.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::analytics::signals {
namespace {

namespace fs = std::filesystem;
using utils::debug_quoted;

// ------------------------------------------------------------ handler state
// Everything the handler reads is set up before the handler is installed and
// only changed after it has been removed.

constexpr int kSlots = NSIG;

// previous is the action found before installation, used for chaining and for restoring.
// registered means that this watch has replaced it, and fatal selects the handler's path.
struct Slot {
  struct sigaction previous {};
  bool registered = false;
  bool fatal = false;
};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

Slot g_slots[kSlots];
// One flag per signal number, so repeats that arrive before the thread looks are merged into one.
std::atomic<bool> g_pending[kSlots];
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_watch_exists{false};
// A fixed array, so the handler can read the path without allocating. An empty string makes
// write_recovery_record return false.
char g_path[PATH_MAX];

// Appends without the C library's formatting, which is not signal-safe.
struct Buffer {
  // cap counts the terminating zero, so a cap of 64 holds 63 characters. ok turns false at the
  // first character that does not fit and stays false, so callers can check once after several
  // appends.
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  bool ok = true;

  void add(const char* text) noexcept {
    while (*text) add_char(*text++);
  }
  void add_char(char c) noexcept {
    if (len + 1 >= cap) {
      ok = false;
      return;
    }
    data[len++] = c;
    data[len] = '\0';
  }
  // Digits come out last first, so 15 is stored as '5', '1' and then appended backwards. The do
  // loop makes 0 print as "0", and 24 places are enough for the 20 digits of the largest value.
  void add_number(std::uint64_t value) noexcept {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) add_char(digits[--n]);
  }
};

void call_previous(int sig, siginfo_t* info, void* context) noexcept {
  const struct sigaction& prev = g_slots[sig].previous;
  // The flag tells which of the two handler forms is stored; calling the other would pass the
  // wrong arguments.
  if (prev.sa_flags & SA_SIGINFO) {
    const auto fn = prev.sa_sigaction;
    if (fn && reinterpret_cast<void*>(fn) != reinterpret_cast<void*>(SIG_IGN)) fn(sig, info, context);
    return;
  }
  // These two are marker values, not functions, and must not be called.
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) return;
  prev.sa_handler(sig);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  // The calls made below can change errno, and the interrupted code may be about to read it.
  const int saved_errno = errno;
  if (sig <= 0 || sig >= kSlots) return;
  if (g_slots[sig].fatal) {
    // The process is going down: write the record now, on this thread, since
    // the signal thread may never get to run again.
    write_recovery_record(g_path, sig);
    call_previous(sig, info, context);
    // Back to the default action and raised again: the signal stays blocked
    // until this handler returns and then ends the process. A real bus fault
    // that returned here would otherwise fault again for ever.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved_errno;
    return;
  }
  call_previous(sig, info, context);
  // The flag is set before the byte is sent. The other way round, the thread could wake, find no
  // flag, and leave this signal unseen until another wake-up.
  g_pending[sig].store(true);
  if (const int fd = g_wake_fd.load(); fd >= 0) {
    const char byte = 1;
    // Non-blocking: a full socket already holds a wake-up.
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// ------------------------------------------------------------- reading back

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that the scan is between pieces. "signal=15 timestamp=100" gives two pieces, and
  // runs of white space give no empty ones.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const utils::Utf8Char c = utils::decode_utf8(text, pos);
    if (utils::is_white_space(c.code_point)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // The last piece has no white space after it to close it in the loop.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// "timestamp=100" gives "100", a piece without "=" gives "-1", and "signal=" gives an empty text.
std::string after_equals(std::string_view piece) {
  const auto eq = piece.find('=');
  return eq == std::string_view::npos ? std::string("-1") : std::string(piece.substr(eq + 1));
}

// The word appears in ReadFailure::describe next to the error number, so errors that share "Other"
// can still be told apart.
const char* error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    case EROFS: return "ReadOnlyFilesystem";
    case EBUSY: return "ResourceBusy";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Other";
  }
}

ReadFailure os_failure(int err) { return ReadFailure{error_kind(err), err, std::strerror(err)}; }

// Steps of the read that touch the disk, on the blocking pool: the file's
// outcome, or nothing when there is nothing to report.
std::optional<std::expected<std::string, ReadFailure>> take_file(const AnalyticsConfig& config) {
  auto path = recovery_file_path(config);
  if (!path) return std::nullopt;
  auto there = corvane::path::blocking::exists(*path);
  if (!there || !*there) return std::nullopt;
  auto read = read_capped_text(*path);
  // Whatever the read gave: a file that cannot be read must not be reported
  // again at every start.
  ignore_error(corvane::path::blocking::remove_file(*path), "nothing more can be done about a record that stays");
  // The file can vanish between the existence check and the read; that counts as no record rather
  // than as a failure.
  if (!read && read.error().os_code == ENOENT) return std::nullopt;
  return read;
}

// The previous run's record, taken before this run's signals are recorded:
// read later, the file could hold this run's own signal instead.
struct PreviousRecord {
  std::mutex mutex;
  // Tells "looked and found nothing" from "not looked yet"; record is empty in both cases.
  bool taken = false;
  std::optional<std::expected<std::string, ReadFailure>> record;
};

PreviousRecord& previous_record() {
  static PreviousRecord held;
  return held;
}

}  // namespace

// ----------------------------------------------------------------- recording

Result<std::string> recovery_file_path(const AnalyticsConfig& config) {
  // The application's own data folder is <local data dir>/com.quenlo; the
  // recovery file's folder is named by the configuration instead.
  const std::string app_dir = TRY_CTX(corvane::path::resolve_string(".", corvane::path::BaseDirectory::AppLocalData),
                                      "custom-analytics-signals-recovery-data-local-dir-error");
  const fs::path local_data = fs::path(app_dir).parent_path().parent_path();
  // The folder is created on each lookup, for readers too, so that writing a record later only has
  // to create files in it.
  const std::string dir = TRY((corvane::path::join_string({local_data.native(), config.package_name})));
  TRY_CTX(corvane::path::blocking::create_dir_all(dir), "custom-analytics-signals-recovery-create-dir-error");
  return corvane::path::join_string({dir, config.signals_recovery_file_name});
}

// Runs inside the signal handler as well as on the listener thread, so it uses stack buffers and
// plain system calls, with no allocation or locks. The text goes to a temporary file that is
// renamed into place, so a reader finds the old record or the whole new one, not a half. Signal 15
// at second 100 gives "signal=15 timestamp=100".
bool write_recovery_record(const char* path, int signal) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) now.tv_sec = 0;

  // The longest line is 7 + 10 + 11 + 19 = 47 characters for the two labels and the two largest
  // numbers, so it fits with its terminator.
  char text[64];
  Buffer line{text, sizeof text};
  line.add("signal=");
  line.add_number(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
  line.add(" timestamp=");
  line.add_number(static_cast<std::uint64_t>(now.tv_sec));

  // The signal number is part of the temporary name, so a fatal signal that arrives while the
  // thread writes a queued one uses a different file. The suffix takes at most 15 characters
  // beyond the path.
  char tmp_path[PATH_MAX + 32];
  Buffer tmp{tmp_path, sizeof tmp_path};
  tmp.add(path);
  tmp.add(".");
  tmp.add_number(static_cast<std::uint64_t>(signal < 0 ? 0 : signal));
  tmp.add(".tmp");
  if (!line.ok || !tmp.ok || path[0] == '\0') return false;

  const int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so the rest is sent again from where it stopped.
  while (done < line.len) {
    const ssize_t n = write(fd, text + done, line.len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp_path, path) == 0) return true;
  // Reached when writing, closing or renaming failed; the record at path, if there is one, is left
  // alone.
  unlink(tmp_path);
  return false;
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::install(std::string recovery_path, std::span<const int> queued,
                                                          std::span<const int> fatal) {
  // A length equal to the array size is refused too, as the terminating zero needs a place.
  if (recovery_path.empty() || recovery_path.size() >= sizeof g_path) return fail("signal-watch-path-too-long");
  for (std::span<const int> list : {queued, fatal})
    for (int sig : list)
      if (sig <= 0 || sig >= kSlots) return fail(fmt::format("signal-watch-invalid-signal {}", sig));
  // Claimed in one atomic step, so of two concurrent calls one fails. The argument checks stand
  // before it because only the watch's destructor gives the claim back.
  if (g_watch_exists.exchange(true)) return fail("signal-watch-already-installed");

  // From here on a failed return destroys the watch, which undoes whatever has been set up so far.
  std::unique_ptr<SignalWatch> watch(new SignalWatch);
  watch->path_ = std::move(recovery_path);
  std::memcpy(g_path, watch->path_.c_str(), watch->path_.size() + 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(Error::msg(std::strerror(errno)).context("signal-watch-socket-pair-error"));
  watch->read_fd_ = fds[0];
  watch->write_fd_ = fds[1];
  // Only the write end is non-blocking: the handler must not wait, while wait() is meant to block
  // on the read end.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)
    return fail(Error::msg(std::strerror(errno)).context("signal-watch-socket-pair-error"));
  g_wake_fd.store(fds[1]);

  const auto add = [&](int sig, bool is_fatal) -> Result<void> {
    Slot& slot = g_slots[sig];
    // A signal that is listed twice keeps its first registration. A second pass would save our own
    // handler as the previous one, and call_previous would then call itself without end.
    if (slot.registered) return {};
    // Queried before the new handler goes in, since a signal can arrive the moment it is installed
    // and needs previous and fatal to be ready.
    if (sigaction(sig, nullptr, &slot.previous) != 0)
      return fail(Error::msg(std::strerror(errno)).context(fmt::format("signal-watch-register-error {}", sig)));
    slot.fatal = is_fatal;
    struct sigaction act {};
    act.sa_sigaction = on_signal;
    // SA_RESTART lets many interrupted system calls carry on, and SA_ONSTACK uses a thread's
    // alternate stack where it has one.
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, nullptr) != 0)
      return fail(Error::msg(std::strerror(errno)).context(fmt::format("signal-watch-register-error {}", sig)));
    slot.registered = true;
    watch->signals_.push_back(sig);
    return {};
  };
  // Fatal signals come first, so one that is in both lists is treated as fatal.
  for (int sig : fatal) TRY(add(sig, true));
  for (int sig : queued) TRY(add(sig, false));
  return watch;
}

// The earlier handlers go back before the descriptors are closed, so signals that arrive
// afterwards no longer use them. The claim is released last, when the shared state is clear for
// another install.
SignalWatch::~SignalWatch() {
  for (int sig : signals_) {
    Slot& slot = g_slots[sig];
    sigaction(sig, &slot.previous, nullptr);
    slot = Slot{};
    g_pending[sig].store(false);
  }
  g_wake_fd.store(-1);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  g_path[0] = '\0';
  g_watch_exists.store(false);
}

// Blocks until a signal wakes it and gives the signals pending then, or nothing once close() was
// called or the read failed. The list can be empty.
std::optional<std::vector<int>> SignalWatch::wait() {
  char bytes[64];
  while (true) {
    const ssize_t n = read(read_fd_, bytes, sizeof bytes);
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  std::vector<int> pending;
  // Scanned after the bytes are drained: a signal that comes during the scan leaves a new byte
  // behind, so the following call looks again.
  for (int sig = 1; sig < kSlots; ++sig)
    if (g_pending[sig].exchange(false)) pending.push_back(sig);
  return pending;
}

// Shutting the socket down makes a blocked read return 0, which ends the listener's loop. The
// descriptor itself stays open until the destructor.
void SignalWatch::close() { shutdown(read_fd_, SHUT_RDWR); }

// Holds a share of the watch, so the handlers stay installed while the loop runs. The records of a
// batch are written before on_quit is called, as quitting may end the process.
void signal_listener_thread(std::shared_ptr<SignalWatch> watch, QuitRequest on_quit) {
  while (auto pending = watch->wait()) {
    bool quit = false;
    for (int sig : *pending) {
      write_recovery_record(watch->recovery_path().c_str(), sig);  // a failed write is ignored
      quit = quit || sig == SIGTERM;
    }
    if (quit && on_quit) {
      // An exception that left the thread function would terminate the process.
      try {
        on_quit();
      } catch (...) {
      }
    }
  }
}

void remove_signal_record(const AnalyticsConfig& config, int signal) {
  auto path = recovery_file_path(config);
  if (!path) return;
  auto text = read_capped_text(*path);
  // The space after the number keeps signal 1 from matching a record of signal 15. A record of
  // another signal stays for the next start.
  if (!text || !text->starts_with("signal=" + std::to_string(signal) + " ")) return;
  ignore_error(corvane::path::blocking::remove_file(*path), "nothing more can be done about a record that stays");
}

bool start_signal_listener(const AnalyticsConfig& config, QuitRequest on_quit) {
  try {
    {
      auto& previous = previous_record();
      // Held during the read, so a concurrent take_recovery_report waits for the result instead of
      // reading the file itself.
      std::lock_guard lock(previous.mutex);
      // Skipped on a repeated call, when the file may already hold a signal of this run.
      if (!previous.taken) previous.record = take_file(config);
      previous.taken = true;
    }
    auto path = recovery_file_path(config);
    if (!path) return false;
    static constexpr int kQueued[] = {SIGTERM};
    static constexpr int kFatal[] = {SIGABRT, SIGBUS};
    auto watch = SignalWatch::install(std::move(*path), kQueued, kFatal);
    if (!watch) return false;
    // A thread that cannot start takes the watch with it, which puts the
    // earlier handlers back.
    std::thread(signal_listener_thread, std::shared_ptr<SignalWatch>(std::move(*watch)), std::move(on_quit)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------------- next start

std::string ReadFailure::describe() const {
  // For ENOENT this gives text of the form Os { code: 2, kind: NotFound, message: ... }; failures
  // without a system error number take the shorter form.
  if (os_code) return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code, kind, debug_quoted(message));
  return fmt::format("Error {{ kind: {}, message: {} }}", kind, debug_quoted(message));
}

std::expected<std::string, ReadFailure> read_capped_text(const std::string& path, std::size_t cap) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(errno));
  std::string text;
  char chunk[4096];
  // Going on at exactly cap bytes is what tells a file of that size from a larger one: one more
  // read returns 0 or pushes the text over the limit. At most one chunk beyond the cap is held.
  while (text.size() <= cap) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      close(fd);
      return std::unexpected(os_failure(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  if (text.size() > cap)
    return std::unexpected(ReadFailure{"FileTooLarge", std::nullopt, fmt::format("the file is larger than {} bytes", cap)});
  // Checked on the whole text, since a chunk boundary can split a character.
  if (!utils::is_valid_utf8(text))
    return std::unexpected(ReadFailure{"InvalidData", std::nullopt, "stream did not contain valid UTF-8"});
  return text;
}

// "signal=6 timestamp=100" gives the value "6" and the timestamp "100". Text that does not split
// into two pieces gives "-1" for both, while a failed read leaves both unset and fills
// signal_recovery_error.
events::SignalRecovery signal_recovery_event(const std::expected<std::string, ReadFailure>& read) {
  events::SignalRecovery event;
  if (!read) {
    const std::string description = read.error().describe();
    event.signal_info_raw = "Err(" + description + ")";
    event.signal_recovery_error = description;
    return event;
  }
  event.signal_info_raw = "Ok(" + debug_quoted(*read) + ")";
  const auto pieces = split_white_space(*read);
  if (pieces.size() == 2) {
    event.signal_value = after_equals(pieces[0]);
    event.signal_timestamp = after_equals(pieces[1]);
  } else {
    event.signal_value = "-1";
    event.signal_timestamp = "-1";
  }
  return event;
}

runtime::Task<std::optional<events::SignalRecovery>> take_recovery_report(AnalyticsConfig config) {
  // The outer level says whether the start-up code has looked, the next whether there was a file,
  // and the innermost whether reading it worked.
  std::optional<std::optional<std::expected<std::string, ReadFailure>>> taken;
  {
    // The block releases the lock before the co_await below; a suspended coroutine could resume on
    // another thread, where the mutex must not be unlocked.
    auto& previous = previous_record();
    std::lock_guard lock(previous.mutex);
    // The exchange empties the stored record, so a second call finds nothing and the signal is
    // reported once.
    if (previous.taken) taken.emplace(std::exchange(previous.record, std::nullopt));
  }
  // Reached when no start-up read took place; the disk work then goes to the blocking pool.
  if (!taken) {
    auto job = [config = std::move(config)] { return take_file(config); };
    auto read = co_await runtime::spawn_blocking(std::move(job));
    if (!read) co_return std::nullopt;
    taken.emplace(std::move(*read));
  }
  if (!*taken) co_return std::nullopt;
  co_return signal_recovery_event(**taken);
}

// app is a reference used after the suspension, so it has to outlive the task.
runtime::Task<void> read_recovery_file(const shell::App& app, AnalyticsConfig config) {
  auto report = co_await take_recovery_report(std::move(config));
  if (report) tracker::track(app, std::move(*report));
}

}  // namespace quenlo::features::analytics::signals
