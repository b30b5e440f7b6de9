#pragma once
// A bundle of plain texts by message id, for tests that give the localiser
// texts of their own.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/l10n/localiser.hpp"

namespace quenlo::features::l10n::test {

using TextMap = std::map<std::string, std::string, std::less<>>;

class TextBundle final : public Bundle {
 public:
  explicit TextBundle(TextMap texts) : texts_(std::move(texts)) {}
  std::optional<Formatted> format(std::string_view id, const FluentArgs&) const override {
    auto it = texts_.find(id);
    if (it == texts_.end()) return std::nullopt;
    return Formatted{it->second, {}};
  }

 private:
  TextMap texts_;
};

}  // namespace quenlo::features::l10n::test
