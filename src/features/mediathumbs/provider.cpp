#include "features/mediathumbs/provider.hpp"

#include "corvane/path.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mediathumbs {

runtime::Task<Result<void>> Provider::init() const {
  namespace path = corvane::path;
  CO_TRY_CTX(std::string dir, path::resolve_string(kCacheDirectory, path::BaseDirectory::AppCache),
             "mediathumbs-provider-init", "mf-init-thumbs");
  // Named, not a temporary inside co_await (see runtime/task.hpp).
  auto create = [d = std::move(dir)] { return path::blocking::create_dir_all(d); };
  auto created = co_await runtime::spawn_blocking(std::move(create));
  co_return with_context(std::move(created), "mf-init-thumbs");
}

}  // namespace quenlo::features::mediathumbs
