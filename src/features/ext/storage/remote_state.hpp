#pragma once
// What the store remembers about one configured predefined module, under the
// module's URL: the signature its record was accepted from, the name of that
// record and the ETag the signature came with.
#include <map>
#include <optional>
#include <string>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/fwd.hpp"

namespace quenlo::features::ext::storage {

struct PredefinedExtensionRemoteState {
  std::string signature;
  std::string extension_name;
  std::optional<std::string> etag;
  bool operator==(const PredefinedExtensionRemoteState&) const = default;

  // Writes the state under `key`, replacing a stored one.
  static runtime::Task<Result<void>> save(const service::kv_store::KvStore& table, std::string key,
                                          PredefinedExtensionRemoteState state);
};
template <class = void>
auto describe(codec::of<PredefinedExtensionRemoteState>) {
  using S = PredefinedExtensionRemoteState;
  return codec::record("PredefinedExtensionRemoteState", codec::field("signature", &S::signature),
                       codec::field("extension_name", &S::extension_name), codec::field("etag", &S::etag));
}

// The states of the configured modules that have one, by module URL.
using RemoteStates = std::map<std::string, PredefinedExtensionRemoteState>;

}  // namespace quenlo::features::ext::storage
