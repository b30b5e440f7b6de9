#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::secure_storage {
class SecureStorage;
}  // namespace quenlo::service::secure_storage
