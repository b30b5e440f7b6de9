/*
 * Reduces the output directory and output name choices to switches and counts, copying none of
 * their text into the result.
 */
#include "features/analytics/events/media_payloads.hpp"

#include <array>

namespace quenlo::features::analytics::events {

namespace {

// Non-overlapping, case-sensitive occurrences, left to right.
std::uint64_t count_occurrences(std::string_view text, std::string_view token) {
  std::uint64_t n = 0;
  // The search goes on behind each match. The token must not be empty, since the position would
  // then never advance.
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + token.size())) ++n;
  return n;
}

}  // namespace

OutputFileDirectoryAnalytics output_directory_analytics_of(const mf::OutputFileDirectoryParams& params) {
  // Whatever is not SameAsInput is reported as custom.
  if (std::holds_alternative<mf::file_params::SameAsInput>(params)) return output_directory_analytics::SameAsInput{};
  return output_directory_analytics::Custom{true};
}

OutputFileNameAnalytics OutputFileNameAnalytics::from_pattern(const mf::OutputFileNameParams& params,
                                                              std::string_view default_pattern) {
  const auto* pattern = std::get_if<mf::file_params::BuildFromPattern>(&params);
  if (!pattern) return {output_name_analytics::SpecificName{true}};

  const std::string_view text = pattern->pattern;
  output_name_analytics::BuildFromPattern out;
  out.uses_custom_output_pattern = text != default_pattern;
  const std::array<std::pair<std::string_view, bool*>, 7> tokens{{
      {"{input}", &out.uses_input_token},
      {"{date}", &out.uses_date_token},
      {"{time}", &out.uses_time_token},
      {"{timestamp}", &out.uses_timestamp_token},
      {"{counter}", &out.uses_counter_token},
      {"{quality}", &out.uses_quality_token},
      {"{resolution}", &out.uses_resolution_token},
  }};
  // For "{input}_{date}_{input}" two flags are set and the count is 3. The braces belong to the
  // token, so "{timestamp}" does not count as "{time}" too.
  for (const auto& [token, flag] : tokens) {
    const std::uint64_t n = count_occurrences(text, token);
    *flag = n > 0;
    out.pattern_tokens_count += n;
  }
  return {out};
}

}  // namespace quenlo::features::analytics::events
