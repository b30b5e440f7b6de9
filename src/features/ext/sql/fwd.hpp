#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::sql {
class Database;
}  // namespace quenlo::features::ext::sql
