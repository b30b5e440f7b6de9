/*
 * Carries the main window's geometry from one run to the next in a small JSON file. Keeper
 * supplies the saved size before the window is created, applies position and flags afterwards, and
 * writes the file on a close request or at quit. The file is read on first need, and what was read
 * or last saved is then held in memory under a mutex. Keeper reports failures to the app instead
 * of returning them. parse_state and state_text are the two directions of the format.
 */
#include "plugins/window_state/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "corvane/init/window_state.hpp"
#include "corvane/path.hpp"

namespace quenlo::plugins::window_state {
namespace {

using nlohmann::json;

// Sizes and places no screen has are someone else's file.
constexpr std::int64_t kMaxSide = 32768;
constexpr std::int64_t kMaxOffset = 65536;
// The file is an object of objects of scalars.
constexpr int kMaxDepth = 2;

// Reads errno, so call it straight after the failed call, before another one can overwrite it.
Error os_failure(std::string what, const std::string& path) {
  return Error::msg(what + " path=" + path + ": " + std::strerror(errno));
}

// Both bounds are inclusive. Text such as "880" and a fraction such as 880.0 count as invalid and
// are not converted.
Result<std::int64_t> integer_in(const json& entry, const char* key, std::int64_t low, std::int64_t high) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fail(std::string("window-state-missing-field ") + key);
  if (!it->is_number_integer()) return fail(std::string("window-state-invalid-field ") + key);
  // Non-negative numbers read as unsigned, and may lie beyond what a signed one holds.
  const bool in_range = it->is_number_unsigned()
                            ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                                  (low <= 0 || it->get<std::uint64_t>() >= static_cast<std::uint64_t>(low))
                            : it->get<std::int64_t>() >= low && it->get<std::int64_t>() <= high;
  // 18446744073709551615 was compared as unsigned and is refused here; read as signed it would be
  // -1 and pass as an offset.
  if (!in_range) return fail(std::string("window-state-out-of-range ") + key);
  return it->get<std::int64_t>();
}

Result<bool> flag(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (!it->is_boolean()) return fail(std::string("window-state-invalid-field ") + key);
  return it->get<bool>();
}

// The file's text, or nothing when there is no file. Only a regular file
// of bounded size is read; a pipe in its place does not block.
Result<std::optional<std::string>> read_file(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail, and as that is not ENOENT it
  // counts as an error, not as a missing file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_failure("window-state-open", path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_failure("window-state-stat", path));
  if (!S_ISREG(st.st_mode)) return fail("window-state-not-a-file path=" + path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return fail("window-state-too-large path=" + path);
  // One byte more than the limit tells a full file from one too long: 65536 bytes pass, 65537
  // fail.
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure("window-state-read", path));
    }
    got += static_cast<std::size_t>(n);
  }
  // It grew while being read.
  if (got > kMaxFileBytes) return fail("window-state-too-large path=" + path);
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

// Writes `text` beside `path` and moves it over: a reader sees the old file
// or the new one, never half of one. Private to the user.
Result<void> write_file(const std::string& path, const std::string& text) {
  // In the same directory, so the rename stays within one file system. mkostemp puts the real name
  // into this string.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(os_failure("window-state-create-temporary", path));
  auto written = [&]() -> Result<void> {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(os_failure("window-state-write", temporary));
      done += static_cast<std::size_t>(n);
    }
    // Before the rename, or a crash could leave the new name on contents that never reached the
    // disk.
    if (::fsync(fd) != 0) return fail(os_failure("window-state-sync", temporary));
    return {};
  }();
  const bool closed = ::close(fd) == 0;
  Result<void> moved = std::move(written);
  // From here a step counts only if the earlier ones succeeded, so the first error is returned and
  // the old file stays.
  if (moved && !closed) moved = fail(os_failure("window-state-close", temporary));
  if (moved && ::rename(temporary.c_str(), path.c_str()) != 0) moved = fail(os_failure("window-state-rename", path));
  if (!moved) ::unlink(temporary.c_str());
  return moved;
}

// The mutex guards loaded_, saved_ and normal_. It is not recursive, so a method holding it must
// not call another that takes it; load_locked expects it held.
class Keeper final : public corvane::init::WindowStateKeeper {
 public:
  explicit Keeper(const shell::App& app) : app_(app) {}

  void prepare(shell::WindowOptions& options) override {
    if (!tracked(options.label)) return;
    std::lock_guard lock(mutex_);
    load_locked();
    if (saved_ && (kStateFlags & kSize)) options.size = saved_->size;
  }

  void restore(shell::Window& window) override {
    std::optional<SavedWindow> saved;
    {
      if (!tracked(window.label())) return;
      std::lock_guard lock(mutex_);
      load_locked();
      // Copied out so that the window calls below run without the lock, which on_window_event
      // takes for a resize they may bring about.
      saved = saved_;
    }
    if (!saved) return;
    Result<void> restored;
    if ((kStateFlags & kPosition) && saved->position) restored = window.set_position(*saved->position);
    if (restored && (kStateFlags & kMaximized) && saved->maximized) restored = window.set_maximized(true);
    if (restored && (kStateFlags & kFullscreen) && saved->fullscreen) restored = window.set_fullscreen(true);
    if (!restored) app_.report_error("window-state-restore-error", restored.error());
  }

  void on_window_event(shell::Window& window, const shell::WindowEvent& event) override {
    if (!tracked(window.label())) return;
    if (event.kind == shell::WindowEvent::Kind::Resized) {
      const shell::WindowState state = window.state();
      // The size to come back to when the window is no longer maximised.
      if (!state.maximized && !state.fullscreen) {
        std::lock_guard lock(mutex_);
        normal_ = SavedWindow{.size = event.size, .position = state.position};
      }
    } else if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
      save(window);
    }
  }

  void save_main() {
    const auto label = main_label();
    if (!label) return;
    if (auto window = app_.get_window(*label)) save(*window);
  }

 private:
  std::optional<std::string> main_label() const {
    const auto config = app_.state().try_get<const corvane::config::models::QuenloConfig>();
    if (!config) return std::nullopt;
    return config->app_windows.main.label();
  }
  bool tracked(std::string_view label) const {
    const auto main = main_label();
    return main && *main == label;
  }

  Result<std::string> file_path() const {
    return corvane::path::resolve_string(kFileName, corvane::path::BaseDirectory::AppConfig);
  }

  // Once per run; a file that cannot be used is reported once and left for
  // the next save to replace.
  void load_locked() {
    if (loaded_) return;
    loaded_ = true;
    auto read = [this]() -> Result<std::optional<SavedWindow>> {
      const std::string path = TRY(file_path());
      std::optional<std::string> text = TRY(read_file(path));
      if (!text) return std::optional<SavedWindow>();
      // main_label() has a value here: the callers of load_locked checked it before they got this
      // far.
      return with_context(parse_state(*text, *main_label()), "window-state-parse path=" + path);
    };
    Result<std::optional<SavedWindow>> saved = read();
    if (!saved) {
      app_.report_error("window-state-read-error", saved.error());
      return;
    }
    saved_ = *saved;
  }

  void save(const shell::Window& window) {
    const shell::WindowState state = window.state();
    SavedWindow saved{.size = state.size,
                      .position = state.position,
                      .maximized = state.maximized,
                      .fullscreen = state.fullscreen};
    {
      std::lock_guard lock(mutex_);
      // Has to come before saved_ is set, since a first load after that would put the file's older
      // entry over it. It also gives the fallback used below.
      load_locked();
      // A maximised or full-screen window keeps the geometry it returns to.
      if (state.maximized || state.fullscreen) {
        // Geometry from this run goes before the saved one; with neither, the current size is
        // written. A window last 880 by 740 at 40,30 and now maximised at 1920 by 1080 is saved as
        // 880, 740, 40, 30 with maximized true.
        const std::optional<SavedWindow>& normal = normal_ ? normal_ : saved_;
        if (normal) {
          saved.size = normal->size;
          saved.position = normal->position;
        }
      }
      // Kept even if the write below fails, so a window created again in this run still gets it.
      saved_ = saved;
    }
    auto write = [&]() -> Result<void> {
      const std::string path = TRY(file_path());
      const auto slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0)
        TRY(corvane::path::blocking::create_dir_all(std::string_view(path).substr(0, slash)));
      return write_file(path, state_text(window.label(), saved));
    };
    if (auto written = write(); !written) app_.report_error("window-state-save-error", written.error());
  }

  const shell::App& app_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<SavedWindow> saved_;
  // Last size and position seen while neither maximised nor full-screen; empty until such a resize
  // in this run.
  std::optional<SavedWindow> normal_;
};

}  // namespace

Result<std::optional<SavedWindow>> parse_state(std::string_view text, std::string_view label) {
  bool too_deep = false;
  // The root opens at depth 0, an entry at 1, and the entry's values lie at 2. A value inside an
  // array or object nested in an entry is at 3 and sets the flag; from then on the callback has
  // the parser discard what it reads.
  const json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  const json root = json::parse(text, bound, false);
  // Tested first, since a refusal by the callback can leave the root discarded too and would read
  // as invalid JSON.
  if (too_deep) return fail("window-state-too-deep");
  if (root.is_discarded()) return fail("window-state-invalid-json");
  if (!root.is_object()) return fail("window-state-not-an-object");
  const auto it = root.find(label);
  if (it == root.end()) return std::optional<SavedWindow>();
  const json& entry = *it;
  if (!entry.is_object()) return fail("window-state-entry-not-an-object " + std::string(label));
  SavedWindow saved;
  saved.size.width = static_cast<std::uint32_t>(TRY(integer_in(entry, "width", 1, kMaxSide)));
  saved.size.height = static_cast<std::uint32_t>(TRY(integer_in(entry, "height", 1, kMaxSide)));
  // One coordinate alone is an error: with only x present, reading y fails as a missing field.
  if (entry.contains("x") || entry.contains("y")) {
    const std::int64_t x = TRY(integer_in(entry, "x", -kMaxOffset, kMaxOffset));
    const std::int64_t y = TRY(integer_in(entry, "y", -kMaxOffset, kMaxOffset));
    saved.position = shell::WindowPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  }
  saved.maximized = TRY(flag(entry, "maximized"));
  saved.fullscreen = TRY(flag(entry, "fullscreen"));
  return std::optional<SavedWindow>(saved);
}

std::string state_text(std::string_view label, const SavedWindow& saved) {
  nlohmann::ordered_json entry{{"width", saved.size.width}, {"height", saved.size.height}};
  if (saved.position) {
    entry["x"] = saved.position->x;
    entry["y"] = saved.position->y;
  }
  entry["maximized"] = saved.maximized;
  entry["fullscreen"] = saved.fullscreen;
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root[std::string(label)] = std::move(entry);
  return root.dump();
}

shell::Plugin plugin() {
  return shell::Plugin{std::string(kPluginName), [](shell::App& app) -> Result<void> {
                         // Managed under the interface type, and save below has to look it up by
                         // that same type.
                         app.manage<corvane::init::WindowStateKeeper>(std::make_shared<Keeper>(app));
                         return {};
                       }};
}

void save(const shell::App& app) {
  auto keeper = app.state().try_get<corvane::init::WindowStateKeeper>();
  // The cast gives null for no keeper and for one of another class, and then nothing is saved.
  if (auto* ours = dynamic_cast<Keeper*>(keeper.get())) ours->save_main();
}

}  // namespace quenlo::plugins::window_state
