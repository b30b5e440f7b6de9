#pragma once
// Bundles built from FTL texts: one locale, one resource, immutable, shared.
// Formatting follows the Fluent rules: isolation marks around the placeables
// of a pattern of more than one element, numbers in the locale's own form,
// plural categories from the locale's rules, and a placeholder with an error
// for each reference that cannot be resolved. A format call that would expand
// more than 100 placeables, or resolve expressions too deep inside one
// another, ends there: its text is "{???}" and its last error says which.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/l10n/localiser.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::l10n {

// Parses `ftl` and builds a bundle for `locale`; an unreadable locale takes
// `default_locale`'s identifier, then "und". Failures:
// "l10n-fluent-resource-parse-error locale=<locale> errors=[...]" (any entry
// at all), "l10n-fluent-bundle-add-resource-error locale=<locale> errors=[...]"
// (an id defined twice).
Result<std::shared_ptr<const Bundle>> build_bundle(std::string_view locale, std::string_view ftl,
                                                   std::string_view default_locale);

// Reports `error`, when there is one, as a non-fatal event under `id` with
// `payload`, and gives it back.
std::optional<Error> report_if_error(const shell::App& app, std::optional<Error> error, std::string_view id,
                                     const nlohmann::json& payload);

// The bundle of a read, or none after reporting the read's failure.
std::shared_ptr<const Bundle> bundle_or_report(const shell::App& app, Result<std::shared_ptr<const Bundle>> read,
                                               std::string_view id, const nlohmann::json& payload);

}  // namespace quenlo::features::l10n
