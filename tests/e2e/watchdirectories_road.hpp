#pragma once
// What the watched-folder tests share: answers as text, the reloads the
// runtime tells of on standard error, and the list followed until a file's
// job has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/main_road.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {

// "= <answer>" or "! <rejection>".
inline std::string said(const test_support::Answer& answer) {
  return answer.ok ? "= " + answer.text : "! " + answer.error();
}

// The runtime tells on standard error each time a reload has ended, with the
// number of folders it took up.
inline constexpr std::string_view kWatching = "watch-directories-watching directories=";

// Waits until `reloads` reloads have ended; what the last one took up.
inline std::string after_reloads(MainRoad& road, std::size_t reloads,
                                 std::chrono::milliseconds limit = test_support::default_timeout) {
  std::string last;
  const bool ended = eventually(
      [&] {
        const std::string text = road.process->stderr_text();
        std::size_t seen = 0;
        // Whole lines only: one still being written has no count yet.
        for (std::size_t at = text.find(kWatching); at != std::string::npos; at = text.find(kWatching, at + 1)) {
          const std::size_t from = at + kWatching.size();
          const std::size_t end = text.find('\n', from);
          if (end == std::string::npos) break;
          ++seen;
          last = text.substr(from, end - from);
        }
        return seen >= reloads;
      },
      limit);
  EXPECT_TRUE(ended) << road.process->stderr_text();
  return last;
}

// Follows the list until the file of `input` has ended; that file's record
// and the inputs listed then, sorted.
struct Done {
  nlohmann::json file;
  std::vector<std::string> listed;
  std::string state() const { return file.is_object() ? file.at("status").value("type", "") : ""; }
};
inline Done until_done(MainRoad& road, const std::filesystem::path& input,
                       std::chrono::milliseconds limit = test_support::default_timeout) {
  while (true) {
    auto event = road.client->wait_event("media-handler-files", limit);
    EXPECT_TRUE(event) << input << ": " << event.error().render() << road.process->stderr_text();
    if (!event) return {};
    Done done;
    const nlohmann::json files = files_of(*event);
    for (const auto& [id, file] : files.items()) {
      done.listed.push_back(file.at("inputPath"));
      const std::string state = file.at("status").at("type");
      if (file.at("inputPath") == input.string() && (state == "completed" || state == "error")) done.file = file;
    }
    std::ranges::sort(done.listed);
    if (!done.file.is_null()) return done;
  }
}

}  // namespace quenlo::e2e
