#pragma once
// Text that must not be guessable: notice ids, file-proxy endpoints and
// secrets, the database passphrase.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::utils::random {

inline constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Fills a buffer with random bytes; false on failure.
using RandomFill = std::function<bool(std::span<unsigned char>)>;

// The operating system's CSPRNG, through OpenSSL.
bool os_random_fill(std::span<unsigned char> out);
// The same generator drawn a block at a time for each thread, for ids that
// are many and guard nothing (debug traces); bytes handed out are wiped from
// the block.
bool pooled_random_fill(std::span<unsigned char> out);

// `n` characters drawn uniformly from kAlphanumeric: each byte's top six bits
// pick a character, 62 and 63 are drawn again. Empty when `fill` fails.
std::optional<std::string> random_alphanumeric(std::size_t n, const RandomFill& fill = os_random_fill);

// `prefix`, "_" and `n` characters of random_alphanumeric. A failing system
// generator leaves no safe way on and stops the process.
std::string prefixed_random_id(std::string_view prefix, std::size_t n, const RandomFill& fill = os_random_fill);

}  // namespace quenlo::utils::random
