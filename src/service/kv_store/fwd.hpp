#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::kv_store {
class KvDatabase;
class KvStore;
}  // namespace quenlo::service::kv_store
