#pragma once
// The derived values of the media events: readable sizes, the size change of
// an output and the extension as analytics reports it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/analytics/events/media_payloads.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/mf/file.hpp"
#include "features/mf/input_file.hpp"

namespace quenlo::features::mf::analytics {

// Decimal units up to "GB", two decimals: 1536000 gives "1.54 MB". The unit
// is chosen before rounding, so 999999 gives "1000.00 KB".
std::string readable_size(std::uint64_t bytes);

// The output's size change in percent of the input, rounded half away from
// zero and saturated to the i32 range; none for an empty input.
std::optional<std::int32_t> size_difference_percentage(std::uint64_t input_size, std::uint64_t output_size);

// The lower-case text after the last "." of the path's file name; "_empty"
// when the name has no ".".
std::string input_file_extension(std::string_view path);

// The record of one supported file of an add call. `media_type` is the
// file's extension under the media-types mapping, `size` its size when it
// could be read; the output choices are summarised against the default
// pattern, never copied.
features::analytics::events::MediaFilesAddInputFileInfo input_file_info(const InputFile& file,
                                                                        std::optional<MediaType> media_type,
                                                                        std::optional<std::uint64_t> size,
                                                                        std::string_view default_pattern);

// The record of one queued file with its job (none when it has no job), the
// job's duration and how the file came to run. Error texts are scrubbed of
// paths; output values come only from a completed job's first output file.
features::analytics::events::MediaFileInfo file_info(
    const MediaFile& file, const ext::engine::Job* job, std::optional<std::uint64_t> duration_millis,
    std::optional<features::analytics::events::MediaFileExecutionSource> execution_source);

}  // namespace quenlo::features::mf::analytics
