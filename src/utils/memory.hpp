#pragma once
// After a burst (a large list sent, a large value written) the allocator
// keeps the freed memory in its arenas; this hands it back to the system.
#include <cstdint>

namespace quenlo::utils {

// Returns freed heap memory to the system, on a thread of its own, at most
// five times a second however often it is called: calls meanwhile are served
// together when the fifth of a second is over, so that a burst's last one,
// after which nothing may call again for long, is never dropped. From any thread.
void give_back_free_memory();

// How many times memory was handed back so far.
std::uint64_t free_memory_given_back();

// What counts as large: work on texts of this size or more is worth a
// give_back_free_memory afterwards.
inline constexpr unsigned long kLargeTextBytes = 1ul << 20;

}  // namespace quenlo::utils
