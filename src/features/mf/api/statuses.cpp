#include "features/mf/api/statuses.hpp"

#include <nlohmann/json.hpp>

#include "features/ext/engine/state.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"

namespace quenlo::features::mf::api {
namespace {

bool kept(const std::optional<std::set<std::string>>& set, const std::string& value) {
  return !set || set->contains(value);
}

}  // namespace

std::map<std::string, FileStatus> get_file_statuses(const Handler& handler, const FileStatusFilter& filter) {
  // The files first, then the jobs: a job is never older than its file.
  const auto files = handler.snapshot_files();
  const auto jobs = handler.engine()->jobs.get_raw();
  std::map<std::string, FileStatus> out;
  for (const auto& [id, file] : files) {
    if (!kept(filter.ids, id) || !kept(filter.input_paths, file.input_path)) continue;
    const auto job = jobs.find(id);
    const MediaFileDto dto =
        MediaFileDto::from_file_and_job(file, job == jobs.end() ? nullptr : &job->second, nullptr, false);
    out.emplace(id, FileStatus::from_dto(dto));
  }
  return out;
}

std::string files_response_json(const std::map<std::string, FileStatus>& statuses, codec::Order order) {
  std::string body = R"({"files":{)";
  bool first = true;
  for (const auto& [id, status] : statuses) {
    if (!first) body += ',';
    first = false;
    body += nlohmann::json(id).dump();
    body += ':';
    body += codec::to_json_text(status, order);
  }
  body += "}}";
  return body;
}

FilesListing::Listing FilesListing::get(const Handler& handler) {
  // The versions before the copies: a text made from copies at least this new
  // is kept under them, and any later change moves one of them on.
  const std::uint64_t files_version = handler.files_version();
  const std::uint64_t jobs_version = handler.engine()->jobs.version();
  auto current = kept_.with([&](const std::optional<Kept>& kept) -> std::optional<Listing> {
    if (kept && kept->files_version == files_version && kept->jobs_version == jobs_version) return kept->listing;
    return std::nullopt;
  });
  if (current) return *current;
  const auto statuses = get_file_statuses(handler);
  Listing made{std::make_shared<const std::string>(files_response_json(statuses, order_)), statuses.size()};
  kept_.with([&](std::optional<Kept>& kept) { kept = Kept{files_version, jobs_version, made}; });
  return made;
}

}  // namespace quenlo::features::mf::api
