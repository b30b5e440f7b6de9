/*
 * Turns an escaped exception into a PanicInfo and passes it to the installed hook, or to the
 * default one that writes to stderr. The hook sits behind a mutex as a shared pointer; reporting
 * copies the pointer and runs the hook unlocked, so a hook may itself install another.
 */
#include "runtime/panic.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "runtime/thread_name.hpp"

namespace quenlo::runtime {
namespace {
std::mutex g_hook_mutex;
std::shared_ptr<const PanicHook> g_hook;  // null = the default hook

std::shared_ptr<const PanicHook> current_hook() {
  std::lock_guard lk(g_hook_mutex);
  return g_hook;
}
}  // namespace

void set_panic_hook(PanicHook hook) {
  auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(g_hook_mutex);
  // The previous hook is destroyed with `next`, after the lock is released.
  g_hook.swap(next);
}

PanicHook panic_hook() {
  if (auto hook = current_hook()) return *hook;
  return &default_panic_hook;
}

void default_panic_hook(const PanicInfo& info) {
  std::string text = "thread '" + info.thread_name + "' panicked";
  if (info.file != "unknown_location")
    text += " at " + info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  text += ":\n" + info.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicInfo panic_info(std::exception_ptr error) {
  PanicInfo info;
  info.thread_name = thread_name().empty() ? "_unknown" : thread_name();
  info.message = "unknown_panic";
  info.file = "unknown_location";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.what();
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  return info;
}

void report_panic(std::exception_ptr error) noexcept {
  try {
    // Building the info may throw too, for example when memory runs out, so it sits inside the
    // try.
    const PanicInfo info = panic_info(error);
    if (auto hook = current_hook())
      (*hook)(info);
    else
      default_panic_hook(info);
  } catch (...) {
    // A failing hook must not take the reporting thread down with it.
    static constexpr char text[] = "panic hook failed\n";
    std::fwrite(text, 1, sizeof text - 1, stderr);
  }
}

Panic::Panic(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

}  // namespace quenlo::runtime
