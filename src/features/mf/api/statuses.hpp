#pragma once
// The status of every file the queue tracks, as the automation API shows it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "codec/writer.hpp"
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

// {"files": {id: status, ...}}, each status's keys in `order`: the HTTP
// listing's declared one, or the MCP answers' sorted one.
std::string files_response_json(const std::map<std::string, FileStatus>& statuses,
                                codec::Order order = codec::Order::Declared);

// The whole listing's text, made again only when a file or a job changed
// since the text kept was made.
class FilesListing {
 public:
  explicit FilesListing(codec::Order order = codec::Order::Declared) : order_(order) {}

  struct Listing {
    std::shared_ptr<const std::string> text;  // files_response_json's
    std::size_t count = 0;                    // files in it
  };
  Listing get(const Handler& handler);

 private:
  struct Kept {
    std::uint64_t files_version;
    std::uint64_t jobs_version;
    Listing listing;
  };
  const codec::Order order_;
  utils::Locked<std::optional<Kept>> kept_;
};

}  // namespace quenlo::features::mf::api
