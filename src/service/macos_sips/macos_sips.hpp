#pragma once
// Previews by the system's image tool. On Linux that is poppler's pdftoppm,
// which serves PDFs; images and GIFs have no system tool here and are left
// to ffmpeg.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::macos_sips {

// The tool, probed once with "--help" before its first run; copies share
// what the probe found. A failed probe is repeated next time.
class Sips {
 public:
  // `program`: looked up in PATH when it has no slash.
  explicit Sips(std::string program = "pdftoppm");
  const std::string& program() const { return program_; }

 private:
  friend runtime::Task<Result<std::string>> create_image_preview(Sips, std::string, std::string, std::string,
                                                                 std::optional<std::chrono::milliseconds>);
  struct Cache;
  std::string program_;
  std::shared_ptr<Cache> cache_;
};

// The first page of `input` as a picture of format "jpeg", 640 wide, at
// `output`. Answers the path to store: `output`, or the marker "sips-error"
// when the tool failed yet left a picture. Failures:
// "sips-unavailable-outside-macos" (format "gif"), "sips-executable-not-found"
// (the tool cannot start), "sips-executable-error" (its probe failed),
// "sips-preview-not-created" (no picture).
runtime::Task<Result<std::string>> create_image_preview(Sips sips, std::string input, std::string output,
                                                       std::string format,
                                                       std::optional<std::chrono::milliseconds> limit);

// What a picture written although the tool failed is recorded as.
inline constexpr std::string_view kErrorMarker = "sips-error";

}  // namespace quenlo::service::macos_sips
