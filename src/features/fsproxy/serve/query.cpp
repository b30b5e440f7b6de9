/*
 * Reads a request target into a query and checks that its signature fits its contents. parse()
 * collects the known fields in any order, and message() then joins them in one fixed order, so the
 * signer must build the same text from the decoded values. verify_signature() recomputes the code
 * over that text. The index stays text until parse_frame_index() reads it, so it is signed exactly
 * as sent.
 */
#include "features/fsproxy/serve/query.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace quenlo::features::fsproxy {

namespace {

// Parsing accepts just the types listed here, in the order the error text names them; a new enum
// value must be added here and in request_type_name().
constexpr std::array<FsProxyRequestType, 5> kTypes = {
    FsProxyRequestType::InputFile, FsProxyRequestType::InputFileThumbnail, FsProxyRequestType::VideoTrimmerFrame,
    FsProxyRequestType::GifPlayerFrame, FsProxyRequestType::Resource};

// Reverses request_type_name() by comparing names exactly, so "input_file" in lower case is not
// found.
std::optional<FsProxyRequestType> request_type_of(std::string_view name) {
  for (const auto type : kTypes) {
    if (request_type_name(type) == name) return type;
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
  std::string out = "unknown variant `";
  out.append(name).append("`, expected one of ");
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(request_type_name(kTypes[i])).append("`");
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict hexadecimal: an even count of digits, nothing else.
std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return out;
}

}  // namespace

std::string_view request_type_name(FsProxyRequestType type) {
  switch (type) {
    case FsProxyRequestType::InputFile:
      return "INPUT_FILE";
    case FsProxyRequestType::InputFileThumbnail:
      return "INPUT_FILE_THUMBNAIL";
    case FsProxyRequestType::VideoTrimmerFrame:
      return "VIDEO_TRIMMER_FRAME";
    case FsProxyRequestType::GifPlayerFrame:
      return "GIF_PLAYER_FRAME";
    case FsProxyRequestType::Resource:
      return "RESOURCE";
  }
  return "";
}

Result<FsProxyQuery> FsProxyQuery::parse(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return fail(url.error().message());
  FsProxyQuery query;
  std::optional<std::string> request_type;
  std::optional<std::string> xxx;
  std::optional<std::string> timestamp;
  // "+" is a space in a form-encoded query.
  const boost::urls::encoding_opts form(true, false, false);
  for (const auto& param : url->params(form)) {
    std::optional<std::string>* slot = nullptr;
    if (param.key == "request_type") slot = &request_type;
    if (param.key == "xxx") slot = &xxx;
    if (param.key == "timestamp") slot = &timestamp;
    if (param.key == "id") slot = &query.id;
    if (param.key == "resource_path") slot = &query.resource_path;
    if (param.key == "index") slot = &query.index;
    // Unknown keys are ignored, even when repeated, and take no part in the signed text.
    if (slot == nullptr) continue;
    if (slot->has_value()) return fail("duplicate field `" + param.key + "`");
    *slot = param.value;
    // The type is checked as soon as it is met, so an unknown name is reported before a missing
    // field. A known key with an empty value still counts as present.
    if (slot == &request_type) {
      const auto type = request_type_of(*request_type);
      if (!type) return fail(unknown_variant(*request_type));
      query.request_type = *type;
    }
  }
  if (!request_type) return fail("missing field `request_type`");
  if (!xxx) return fail("missing field `xxx`");
  if (!timestamp) return fail("missing field `timestamp`");
  query.xxx = std::move(*xxx);
  query.timestamp = std::move(*timestamp);
  return query;
}

// Timestamp "5", secret "s", type InputFile and id "7" give
// "timestamp_5_secret_s_request_type_INPUT_FILE_id_7". Absent fields leave no trace, while an
// empty id still adds "_id_".
std::string FsProxyQuery::message(std::string_view secret) const {
  std::string out = "timestamp_" + timestamp + "_secret_" + std::string(secret) + "_request_type_" +
                    std::string(request_type_name(request_type));
  if (id) out += "_id_" + *id;
  if (index) out += "_index_" + *index;
  if (resource_path) out += "_resource_path_" + *resource_path;
  return out;
}

bool FsProxyQuery::verify_signature(std::string_view secret) const {
  const auto given = decode_hex(xxx);
  // 64 hexadecimal digits are needed; the comparison below reads 32 bytes from both sides, so a
  // shorter signature must not reach it.
  if (!given || given->size() != 32) return false;
  const std::string text = message(secret);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &mac_length) == nullptr ||
      mac_length != 32) {
    return false;
  }
  return CRYPTO_memcmp(mac.data(), given->data(), 32) == 0;
}

Result<std::uint64_t> parse_frame_index(const std::optional<std::string>& index) {
  if (!index) return fail("query-index-required");
  std::string_view digits = *index;
  if (digits.empty()) return fail("number-parse-error=empty text");
  // One sign is dropped: "+5" is 5, while "++5" fails on its second "+".
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("number-parse-error=invalid digit");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("number-parse-error=invalid digit");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether value * 10 + digit would pass 2^64 - 1 without computing it: after
    // 1844674407370955161 a 5 still fits and a 6 does not. The flag lets the loop go on, so a
    // later bad character is reported as an invalid digit rather than as too large.
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    value = value * 10 + digit;
  }
  if (too_large) return fail("number-parse-error=too large");
  return value;
}

}  // namespace quenlo::features::fsproxy
