#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::sql {
class Pool;
class Row;
}  // namespace quenlo::service::sql
