#include "features/deps/commands.hpp"

#include "features/deps/provider.hpp"

namespace quenlo::features::deps::commands {

runtime::Task<Result<std::vector<DependencyListItem>>> get_dependencies(std::shared_ptr<provider::Provider> provider) {
  CO_TRY(std::vector<provider::ExecutableDependency> all, co_await provider->config());
  std::vector<DependencyListItem> items;
  items.reserve(all.size());
  for (auto& d : all) items.push_back({.name = std::move(d.name), .description = std::move(d.description)});
  co_return items;
}

runtime::Task<Result<DependencyLicencesMarkdownResponse>> get_dependency_licences_markdown(
    std::string dependency_name, std::shared_ptr<provider::Provider> provider) {
  CO_TRY(provider::LicencesMarkdown licences, co_await provider->licences(std::move(dependency_name)));
  co_return DependencyLicencesMarkdownResponse{.title = std::move(licences.title),
                                               .markdown = std::move(licences.markdown),
                                               .checksum_mismatch_warning = licences.checksum_mismatch_warning};
}

}  // namespace quenlo::features::deps::commands
