#!/usr/bin/env python3
"""scripts/check-program-layout on a small program linked with mold as the
test build links: with only zero-filled thread-locals the check must name
it, with the build's anchor linked in it must pass, and the anchored
program must start.

Usage: check_program_layout_test.py CASE CXX ANCHOR_SOURCE
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parents[2]
CHECK = TOP / "scripts" / "check-program-layout"
SKIPPED = 77
PROGRAM = "static thread_local int counter;\nint main() { ++counter; return counter - 1; }\n"


def main():
    case, cxx, anchor = sys.argv[1], sys.argv[2], sys.argv[3]
    if not shutil.which("mold"):
        print("mold is not installed: the test build links with the default linker")
        return SKIPPED
    with tempfile.TemporaryDirectory() as tmp:
        build = pathlib.Path(tmp)
        (build / "tests").mkdir()
        source = build / "program.cpp"
        source.write_text(PROGRAM)
        program = build / "tests" / "program"
        command = [cxx, "-O1", "-no-pie", "-fuse-ld=mold", str(source), "-o", str(program)]
        if case == "anchored":
            command[1:1] = [anchor, "-Wl,-u,quenlo_tls_anchor"]
        subprocess.run(command, check=True)
        checked = subprocess.run([sys.executable, str(CHECK), str(build)], capture_output=True, text=True, check=False)
        print(checked.stderr, end="")
        if case == "zero_filled":
            if checked.returncode == 0 or "tests/program: its read-only-after-relocation range starts at" not in checked.stderr:
                print("FAIL: the program with only zero-filled thread-locals was not named")
                return 1
            return 0
        if checked.returncode != 0:
            print("FAIL: the anchored program was named")
            return 1
        started = subprocess.run([str(program)], capture_output=True, text=True, check=False)
        if started.returncode != 0:
            print(f"FAIL: the anchored program did not start: {started.stderr}")
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
