#pragma once
// The application's managed state: one shared value per type, registered
// during set-up and looked up by type from any thread afterwards.
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace quenlo::shell {

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Registers `value` under its type. A type keeps the value registered
  // first: a second registration (or a null value) is dropped and false
  // is returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    return insert(typeid(T), std::const_pointer_cast<std::remove_cv_t<T>>(std::move(value)));
  }

  // The registered value of T. Callers rely on set-up having registered it:
  // a type that was never registered is a programming error and stops the
  // process with a message naming the type.
  template <class T>
  std::shared_ptr<T> get() const {
    auto found = find(typeid(T));
    if (!found) missing(typeid(T));
    return std::static_pointer_cast<T>(std::move(found));
  }

  // The registered value of T, or null where absence is expected.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  // The full C++ name of a type ("quenlo::features::mf::Handler").
  static std::string type_name(const std::type_info& type);

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
  [[noreturn]] static void missing(const std::type_info& type);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quenlo::shell
