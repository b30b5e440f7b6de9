#pragma once
// After a burst (a large list sent, a large value written) the allocator
// keeps the freed memory in its arenas; this hands it back to the system.
namespace quenlo::utils {

// Returns freed heap memory to the system, at most five times a second
// however often it is called. From any thread.
void give_back_free_memory();

// What counts as large: work on texts of this size or more is worth a
// give_back_free_memory afterwards.
inline constexpr unsigned long kLargeTextBytes = 1ul << 20;

}  // namespace quenlo::utils
