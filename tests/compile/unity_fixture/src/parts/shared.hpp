#pragma once
// A helper of internal linkage in a header: the same one in every source.
namespace parts {
static int doubled(int x) { return 2 * x; }
int first(int x);
long second(long x);
}  // namespace parts
