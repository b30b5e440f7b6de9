/*
 * Gives twice the argument plus one, through a file-local helper over doubled().
 */
#include "parts/shared.hpp"

namespace parts {
namespace {
int plus_one(int x) { return doubled(x) + 1; }
}  // namespace

int first(int x) { return plus_one(x); }
}  // namespace parts
