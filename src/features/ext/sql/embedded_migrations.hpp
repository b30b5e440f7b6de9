#pragma once
// The migration scripts as the build compiled them in (generated source).
#include <span>
#include <string_view>

namespace quenlo::features::ext::sql::detail {

struct EmbeddedScript {
  std::string_view file_name;  // e.g. "0001_create_jobs_history_table.up.sql"
  std::string_view bytes;
};

std::span<const EmbeddedScript> embedded_scripts();

}  // namespace quenlo::features::ext::sql::detail
