#pragma once
// The one way from extension code to the platform tools of the stored remote
// manifest. Reads the manifest on every call, so a replaced manifest counts
// for the next runtime that is made.
#include <memory>

#include "corvane/js/instance.hpp"
#include "error/error.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::storage_js {

class Storage {
 public:
  explicit Storage(std::shared_ptr<const remote_config_manifest::storage::Storage> manifest)
      : manifest_(std::move(manifest)) {}
  // Stops the program when the setup hook never registered one.
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // The manifest's `js_platform` section; the manifest store's error under
  // "js-storage-get-platform-tools-config".
  runtime::Task<Result<corvane::js::PlatformToolsConfig>> get_platform_tools_config() const;

 private:
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
};

}  // namespace quenlo::features::ext::storage_js
