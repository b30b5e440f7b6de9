#pragma once
// The status of every file the queue tracks, as the automation API shows it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "features/mf/fwd.hpp"
#include "features/mf/status.hpp"
#include "utils/locked.hpp"

namespace quenlo::features::mf::api {

// Each set, when present, keeps only the files it names (an empty one keeps
// nothing); input paths compare as exact strings.
struct FileStatusFilter {
  std::optional<std::set<std::string>> ids;
  std::optional<std::set<std::string>> input_paths;
};

// File id -> status, from one copy of the files and then one of the jobs.
// The handler's reads cannot fail, so neither can this.
std::map<std::string, FileStatus> get_file_statuses(const Handler& handler, const FileStatusFilter& filter = {});

// {"files": {id: status, ...}}, each status in its declared key order.
std::string files_response_json(const std::map<std::string, FileStatus>& statuses);

// The whole listing's text, made again only when a file or a job changed
// since the text kept was made.
class FilesListing {
 public:
  std::shared_ptr<const std::string> text(const Handler& handler);

 private:
  struct Kept {
    std::uint64_t files_version;
    std::uint64_t jobs_version;
    std::shared_ptr<const std::string> text;
  };
  utils::Locked<std::optional<Kept>> kept_;
};

}  // namespace quenlo::features::mf::api
