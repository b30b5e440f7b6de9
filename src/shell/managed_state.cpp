/*
 * Keeps the type-erased half of the state store: the header's templates turn T into a map key and
 * cast the result back, while the functions here lock the map. Registration locks exclusively and
 * look-ups share the lock, so readers don't block each other.
 */
#include "shell/managed_state.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quenlo::shell {

std::string ManagedState::type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name, so a failed demangling still yields something to print.
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

bool ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  std::unique_lock lock(mutex_);
  return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedState::find(std::type_index type) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

void ManagedState::missing(const std::type_info& type) {
  const std::string text = "state() called before manage() for " + type_name(type) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quenlo::shell
