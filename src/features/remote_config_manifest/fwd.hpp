#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::remote_config_manifest::storage {
class Storage;
}  // namespace quenlo::features::remote_config_manifest::storage
