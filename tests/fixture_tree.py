"""What the tests of the build's checks share: a copy of a small fixture
tree, edited, configured with our CMake files and built for real, and the
check's verdict on it."""
import contextlib
import pathlib
import shutil
import subprocess
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parents[1]


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, **kw)


def edit(tree, path, old, new):
    """Replaces OLD with NEW in PATH; an empty OLD appends, to a new file
    where there is none."""
    file = tree / path
    text = file.read_text() if file.exists() else ""
    if old:
        if old not in text:
            sys.exit(f"fixture: `{old}` is not in {path}")
        text = text.replace(old, new)
    else:
        text += new
    file.write_text(text)


@contextlib.contextmanager
def fixture_build(fixture, edits, tools, options, built=True):
    """(tree, build) of a copy of FIXTURE with EDITS made, configured with
    TOOLS (cmake, ninja, c++) and OPTIONS, and built when BUILT."""
    cmake, ninja, cxx = tools
    with tempfile.TemporaryDirectory() as tmp:
        tree, build = pathlib.Path(tmp) / "tree", pathlib.Path(tmp) / "build"
        shutil.copytree(fixture, tree)
        for path, old, new in edits:
            edit(tree, path, old, new)
        configure = run([cmake, "-S", tree, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                         f"-DCMAKE_CXX_COMPILER={cxx}", f"-DQUENLO_CMAKE_DIR={TOP / 'cmake'}", *options])
        if configure.returncode != 0:
            sys.exit(f"fixture: configure failed:\n{configure.stdout}{configure.stderr}")
        if built:
            made = run([ninja, "-C", build])
            if made.returncode != 0:
                sys.exit(f"fixture: build failed:\n{made.stdout}{made.stderr}")
        yield tree, build


def expect_failures(case, check, expected):
    """The check failed, saying each of EXPECTED."""
    if check.returncode != 1:
        sys.exit(f"{case}: the check exited {check.returncode}, expected a failure")
    for text in expected:
        if text not in check.stderr:
            sys.exit(f"{case}: the check's failures do not say `{text}`")
