/*
 * Serves a clipboard held wholly in memory. Writes go through set(), which replaces the offers and
 * raises the counter under one lock, so the two always change together. Readers copy what they
 * need under that lock and release it before co_return.
 */
#include "shell/pasteboard.hpp"

#include <algorithm>
#include <optional>

namespace quenlo::shell {

runtime::Task<Result<std::vector<std::string>>> MemoryPasteboard::targets() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& d : data_) names.push_back(d.target);
  }
  co_return names;
}

runtime::Task<Result<std::string>> MemoryPasteboard::read(std::string target) {
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(data_, target, &PasteboardData::target);
    if (found != data_.end()) bytes = found->bytes;
  }
  // An offer of zero bytes still counts as found; only an absent target fails.
  if (!bytes) co_return fail("pasteboard-target-missing " + target);
  co_return std::move(*bytes);
}

runtime::Task<Result<void>> MemoryPasteboard::write(std::vector<PasteboardData> data) {
  set(std::move(data));
  co_return Result<void>{};
}

std::int64_t MemoryPasteboard::change_count() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void MemoryPasteboard::set(std::vector<PasteboardData> data) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  // Counts every call, even one that brings equal data.
  ++changes_;
}

std::vector<PasteboardData> MemoryPasteboard::contents() const {
  std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace quenlo::shell
