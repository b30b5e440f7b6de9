#pragma once
// The file proxy's query: what a request asks for and the signature that
// proves the web UI made it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::features::fsproxy {

enum class FsProxyRequestType { InputFile, InputFileThumbnail, VideoTrimmerFrame, GifPlayerFrame, Resource };

// "INPUT_FILE", "INPUT_FILE_THUMBNAIL", "VIDEO_TRIMMER_FRAME", "GIF_PLAYER_FRAME", "RESOURCE".
std::string_view request_type_name(FsProxyRequestType type);

struct FsProxyQuery {
  FsProxyRequestType request_type = FsProxyRequestType::InputFile;
  std::string xxx;  // the signature, hexadecimal
  std::string timestamp;
  std::optional<std::string> id;
  std::optional<std::string> resource_path;
  std::optional<std::string> index;

  // From a request target ("/path?a=b&..."), percent escapes and "+" decoded.
  // The error's message is the reason ("missing field `xxx`").
  static Result<FsProxyQuery> parse(std::string_view target);

  // Whether `xxx` is the HMAC-SHA256, keyed with the secret, of the query's
  // message; compared in constant time.
  bool verify_signature(std::string_view secret) const;
  // The signed text: timestamp, secret, request type, then id, index and
  // resource_path when present, as name and value joined with "_".
  std::string message(std::string_view secret) const;
};

// The frame number of `index`: "query-index-required" when absent;
// "number-parse-error=" and "empty text", "invalid digit" or "too large"
// when it is not a decimal number below 2^64 (a leading "+" allowed).
Result<std::uint64_t> parse_frame_index(const std::optional<std::string>& index);

}  // namespace quenlo::features::fsproxy
