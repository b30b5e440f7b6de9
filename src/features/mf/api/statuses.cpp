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

std::string files_response_json(const std::map<std::string, FileStatus>& statuses) {
  std::string body = R"({"files":{)";
  bool first = true;
  for (const auto& [id, status] : statuses) {
    if (!first) body += ',';
    first = false;
    body += nlohmann::json(id).dump();
    body += ':';
    body += status.serialize_json();
  }
  body += "}}";
  return body;
}

}  // namespace quenlo::features::mf::api
