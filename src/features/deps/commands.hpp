#pragma once
// The commands of the dependency screen: the list and one dependency's
// licences text. Each failure answers the error's full text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/deps/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::deps::commands {

struct DependencyListItem {
  std::string name;
  std::string description;
};
template <class = void>
auto describe(codec::of<DependencyListItem>) {
  using I = DependencyListItem;
  return codec::record("DependencyListItem", codec::field("name", &I::name),
                       codec::field("description", &I::description));
}

struct DependencyLicencesMarkdownResponse {
  std::string title;
  std::string markdown;
  bool checksum_mismatch_warning = false;
};
template <class = void>
auto describe(codec::of<DependencyLicencesMarkdownResponse>) {
  using R = DependencyLicencesMarkdownResponse;
  return codec::record("DependencyLicencesMarkdownResponse", codec::field("title", &R::title),
                       codec::field("markdown", &R::markdown),
                       codec::field("checksumMismatchWarning", &R::checksum_mismatch_warning));
}

// Every dependency in manifest order, duplicates included.
runtime::Task<Result<std::vector<DependencyListItem>>> get_dependencies(std::shared_ptr<provider::Provider> provider);

runtime::Task<Result<DependencyLicencesMarkdownResponse>> get_dependency_licences_markdown(
    std::string dependency_name, std::shared_ptr<provider::Provider> provider);

// Removes and installs again the named dependency, or all of them, holding
// the downloader's busy flag throughout; its progress goes out as
// "dependencies-reinstall-status" events labelled with `operation_id`.
runtime::Task<Result<bool>> reinstall_dependencies(std::string operation_id, std::optional<std::string> dependency_name,
                                                   std::shared_ptr<downloader::Downloader> downloader);

}  // namespace quenlo::features::deps::commands
