#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace quenlo::runtime {
namespace {
thread_local std::string t_name;

// The longest prefix of at most 15 bytes that does not split a UTF-8 sequence.
std::string system_name(const std::string& name) {
  constexpr size_t limit = 15;
  if (name.size() <= limit) return name;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}
}  // namespace

void set_thread_name(std::string name) {
  pthread_setname_np(pthread_self(), system_name(name).c_str());
  t_name = std::move(name);
}

const std::string& thread_name() { return t_name; }

namespace detail {
void set_logical_thread_name(std::string name) { t_name = std::move(name); }
}  // namespace detail

}  // namespace quenlo::runtime
