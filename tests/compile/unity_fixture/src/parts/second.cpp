/*
 * Gives twice the argument less one, narrowing it to int before doubling.
 */
#include "parts/shared.hpp"

namespace parts {
namespace {
long minus_one(long x) { return doubled(static_cast<int>(x)) - 1; }
}  // namespace

long second(long x) { return minus_one(x); }
}  // namespace parts
