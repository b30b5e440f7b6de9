#pragma once
// The desktop's clipboard, registered as managed state by the shell: what its
// owner offers, read one target at a time, and our own offers written to it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {

// One target (a MIME type or an X atom name) and its bytes.
struct PasteboardData {
  std::string target;
  std::string bytes;
  bool operator==(const PasteboardData&) const = default;
};

class Pasteboard {
 public:
  // Bounds on what another program's offer may hand us.
  static constexpr std::size_t kMaxTargets = 256;
  static constexpr std::size_t kMaxTargetBytes = 256;
  static constexpr std::size_t kMaxDataBytes = std::size_t{256} << 20;

  virtual ~Pasteboard() = default;
  // The targets the owner offers, in the owner's order (at most kMaxTargets,
  // names longer than kMaxTargetBytes left out); empty when nobody owns it.
  // From any thread.
  virtual runtime::Task<Result<std::vector<std::string>>> targets() = 0;
  // The owner's bytes for one target. An owner that gives none, or more than
  // kMaxDataBytes, is an error. From any thread.
  virtual runtime::Task<Result<std::string>> read(std::string target) = 0;
  // Takes the clipboard, offering these targets. From any thread.
  virtual runtime::Task<Result<void>> write(std::vector<PasteboardData> data) = 0;
  // Grows each time the clipboard's owner changes, our own writes included.
  virtual std::int64_t change_count() const = 0;
};

// The clipboard of a shell without a display, and of tests: what was last
// set or written, kept in memory.
class MemoryPasteboard final : public Pasteboard {
 public:
  runtime::Task<Result<std::vector<std::string>>> targets() override;
  runtime::Task<Result<std::string>> read(std::string target) override;
  runtime::Task<Result<void>> write(std::vector<PasteboardData> data) override;
  std::int64_t change_count() const override;

  // As another program taking the clipboard would.
  void set(std::vector<PasteboardData> data);
  std::vector<PasteboardData> contents() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PasteboardData> data_;
  std::int64_t changes_ = 0;
};

}  // namespace quenlo::shell
