#!/usr/bin/env python3
"""scripts/check-unity on the small tree in unity_fixture/, configured and
built for real: each case plants one clash in a copy (or none) and the check
must fail naming it (or pass).

Usage: check_unity_test.py CASE CMAKE NINJA CXX
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from fixture_tree import TOP, expect_failures, fixture_build, run  # noqa: E402

CHECK = TOP / "scripts" / "check-unity"
HERE = pathlib.Path(__file__).resolve().parent

FIRST = "src/parts/first.cpp"
SECOND = "src/parts/second.cpp"
BOTH = f"{FIRST} and {SECOND} (quenlo_parts) both define"

# name -> (edits, extra configure options, what the check says: None for a
# pass, else the texts its failures hold). An edit is (file, old, new).
CASES = {
    # A helper of the header's in both sources is one helper, not a clash.
    "clean": ([], [], None),
    # Overloads once the sources are compiled together.
    "anonymous_namespace": ([(SECOND, "minus_one", "plus_one")], [], [f"{BOTH} parts::{{anon}}::plus_one"]),
    "static_function": ([(FIRST, "int first(int x)", "static int tag() { return 1; }\nint first(int x)"),
                         (FIRST, "return plus_one(x);", "return plus_one(x) + tag();"),
                         (SECOND, "long second(long x)", "static long tag(long y) { return y; }\nlong second(long x)"),
                         (SECOND, "return minus_one(x);", "return minus_one(x) + tag(x);")],
                        [], [f"{BOTH} parts::tag"]),
    # Not a word in the test build, an error in the batched one.
    "anonymous_variable": ([(FIRST, "int plus_one", "constexpr int kStep = 1;\nint plus_one"),
                            (FIRST, "doubled(x) + 1", "doubled(x) + kStep"),
                            (SECOND, "long minus_one", "constexpr long kStep = 1;\nlong minus_one"),
                            (SECOND, "doubled(static_cast<int>(x)) - 1", "doubled(static_cast<int>(x)) - kStep")],
                           [], [f"{BOTH} parts::{{anon}}::kStep"]),
    "anonymous_type": ([(FIRST, "int plus_one(int x) { return doubled(x) + 1; }",
                         "struct Step { int by; };\nint plus_one(int x) { Step s{1}; return doubled(x) + s.by; }"),
                        (SECOND, "long minus_one(long x) { return doubled(static_cast<int>(x)) - 1; }",
                         "struct Step { long by; };\nlong minus_one(long x) { Step s{1}; return doubled(static_cast<int>(x)) - s.by; }")],
                       [], [f"{BOTH} parts::{{anon}}::Step"]),
    # The objects of a batched build cannot tell the sources apart.
    "batched_build": ([], ["-DQUENLO_UNITY_BUILD=ON"], ["compiles sources in batches"]),
}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        sys.exit(__doc__ + "cases: " + " ".join(CASES))
    case, cmake, ninja, cxx = sys.argv[1:]
    edits, options, expected = CASES[case]
    options = ["-DCMAKE_BUILD_TYPE=Debug", "-DQUENLO_PCH=OFF", *options]
    with fixture_build(HERE / "unity_fixture", edits, (cmake, ninja, cxx), options) as (_, build):
        check = run([sys.executable, CHECK, build])
    print(check.stdout + check.stderr)
    if expected is None:
        if check.returncode != 0:
            sys.exit(f"{case}: the check failed on a clean tree")
        if "2 objects" not in check.stdout:
            sys.exit(f"{case}: the check did not read both sources")
        return
    expect_failures(case, check, expected)


if __name__ == "__main__":
    main()
