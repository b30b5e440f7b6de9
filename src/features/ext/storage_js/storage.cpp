/*
 * Hands the request for platform tools on to the manifest store it holds; a failure leaves the
 * coroutine early with this module's context, a success returns the section as read.
 */
#include "features/ext/storage_js/storage.hpp"

#include "features/remote_config_manifest/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::storage_js {

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<corvane::js::PlatformToolsConfig>> Storage::get_platform_tools_config() const {
  CO_TRY_CTX(corvane::js::PlatformToolsConfig tools, co_await manifest_->get_js_platform_config(),
             "js-storage-get-platform-tools-config");
  co_return tools;
}

}  // namespace quenlo::features::ext::storage_js
