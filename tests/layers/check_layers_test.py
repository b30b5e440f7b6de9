#!/usr/bin/env python3
"""scripts/check-layers on the small tree in fixture/, configured and built
for real: each case plants one fault in a copy (or none) and the check must
fail naming it (or pass).

Usage: check_layers_test.py CASE CMAKE NINJA CXX
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from fixture_tree import edit, expect_failures, fixture_build, run  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parents[1]
CHECK = TOP / "scripts" / "check-layers"

ENGINE = "src/features/ext/engine"
CONTEXT = f"{ENGINE}/context.cpp"
MF = "src/features/mf"
NOT_GIVEN = "not given by quenlo_ext_engine_media_file's DEPS line"
EXT = "src/features/ext"
STATE = f"{ENGINE}/state.hpp"
HANDLER = f"{MF}/handler.cpp"


def append(path, text):
    return (path, "", text)


def library_in(folder, name):
    """A library NAME of one source in FOLDER."""
    return [append(f"{folder}/CMakeLists.txt", f"quenlo_library({name} SOURCES more.cpp)\n"),
            append(f"{folder}/more.cpp", "int more() { return 0; }\n")]


# name -> (edits, whether the tree is built, what the check says: None for a
# pass, else the texts its failures hold). An edit is (file, old, new); an
# empty old appends, to a new file where there is none. The tree is built
# after the edits; where "built" is a list of edits, those come after the
# build.
CASES = {
    "clean": ([], True, None),
    # The four ways past a check that reads include lines as text.
    "relative_include": ([append(CONTEXT, '#include "../../mf/handler.hpp"\n')], True,
                         [f"{CONTEXT} (quenlo_ext_engine_media_file) opens {MF}/handler.hpp (quenlo_mf)", NOT_GIVEN]),
    "macro_include": ([append(CONTEXT, '#define UP "features/mf/handler.hpp"\n#include UP\n')], True,
                      [f"{CONTEXT} (quenlo_ext_engine_media_file) opens {MF}/handler.hpp (quenlo_mf)", NOT_GIVEN]),
    "layer_break": ([append("src/service/http/http.cpp", '#include "../../features/mf/handler.hpp"\n')], True,
                    [f"src/service/http/http.cpp (quenlo_http) opens {MF}/handler.hpp (quenlo_mf)",
                     "service may not use features"]),
    "link_beside_deps": ([append(f"{ENGINE}/CMakeLists.txt",
                                 "target_link_libraries(quenlo_ext_engine PRIVATE quenlo_mf)\n")], True,
                         ["quenlo_ext_engine links quenlo_mf, which its DEPS line does not name",
                          "cycle through: quenlo_ext_engine quenlo_ext_engine_media_file quenlo_mf"]),
    # A header's owner.
    "header_without_owner": ([append(f"{MF}/orphan.hpp", "#pragma once\n")], True,
                             [f"{MF}/orphan.hpp: no library owns it"]),
    "header_with_two_owners": ([append(f"{MF}/CMakeLists.txt",
                                       "quenlo_library(quenlo_mf_more SOURCES more.cpp HEADERS handler.hpp)\n"),
                                append(f"{MF}/more.cpp", "int more() { return 0; }\n")], True,
                               [f"{MF}/handler.hpp: owned by quenlo_mf and quenlo_mf_more"]),
    # A dependency that a library's header passes on, named as its own.
    "private_dep_in_a_header": ([(f"{ENGINE}/CMakeLists.txt", "PUBLIC_DEPS quenlo_runtime)", "DEPS quenlo_runtime)")],
                                True, [f"{MF}/handler.cpp (quenlo_mf) opens src/runtime/task.hpp (quenlo_runtime), "
                                       f"included by {ENGINE}/state.hpp",
                                       "a header of quenlo_ext_engine includes it: name it under PUBLIC_DEPS in "
                                       f"{ENGINE}/CMakeLists.txt"]),
    # The DEPS lines themselves.
    "deps_line_layer_break": ([("src/service/http/CMakeLists.txt", "DEPS quenlo_runtime",
                                "DEPS quenlo_runtime quenlo_mf")], True,
                              ["quenlo_http (service) links quenlo_mf (features)"]),
    "deps_line_cycle": ([(f"{ENGINE}/CMakeLists.txt", "SOURCES state.cpp", "SOURCES state.cpp DEPS quenlo_lib")], True,
                        ["quenlo_ext_engine (features) links quenlo_lib (lib)", "the DEPS lines form a cycle through"]),
    # A library's name is its folder's.
    "library_named_for_another_folder": (library_in(ENGINE, "quenlo_mf_more"), True,
                                         [f"{ENGINE}/CMakeLists.txt: quenlo_mf_more is not named for its folder: name "
                                          f"it quenlo_ext_engine or quenlo_ext_engine_<word> (quenlo_mf_more is a name "
                                          f"of {MF})"]),
    "library_named_for_its_parent": (library_in(ENGINE, "quenlo_ext"), True,
                                     [f"{ENGINE}/CMakeLists.txt: quenlo_ext is not named for its folder: name it "
                                      "quenlo_ext_engine or quenlo_ext_engine_<word>"]),
    "library_named_for_a_folder_below": (library_in(EXT, "quenlo_ext_engine_more"), True,
                                         [f"{EXT}/CMakeLists.txt: quenlo_ext_engine_more is a name of {ENGINE}, not "
                                          f"of its own folder {EXT}"]),
    # A declaration and its definition in two libraries, told by the debug
    # information whether or not a user outside the DEPS lines calls it.
    "member_defined_in_another_library": ([append(STATE, "struct Engine {\n  static int start();\n};\n"),
                                           append(HANDLER, "int Engine::start() { return 1; }\n")], True,
                                          [f"{STATE} (quenlo_ext_engine) declares Engine::start(), which {HANDLER} "
                                           "(quenlo_mf) defines"]),
    "function_defined_in_another_library": ([append(STATE, "int engine_count();\n"),
                                             append(HANDLER, "int engine_count() { return 2; }\n"),
                                             append("src/lib/setup.cpp", "int counted() { return engine_count(); }\n")],
                                            True, [f"{STATE} (quenlo_ext_engine) declares engine_count(), which "
                                                   f"{HANDLER} (quenlo_mf) defines"]),
    "symbol_from_outside_deps": ([append(f"{ENGINE}/state.cpp", "int handled();\nint count() { return handled(); }\n"),
                                  append(HANDLER, "int handled() { return 3; }\n")], True,
                                 [f"{ENGINE}/state.cpp (quenlo_ext_engine) uses handled(), defined in {HANDLER} "
                                  "(quenlo_mf), which its DEPS line does not give it",
                                  f"{ENGINE}/state.cpp (quenlo_ext_engine) declares handled(), which {HANDLER} "
                                  "(quenlo_mf) defines"]),
    "no_debug_information": ([("CMakeLists.txt", "add_compile_options(-g)\n", "")], True,
                             ["6 of 6 objects of the libraries carry no debug information"]),
    # No record of what was included is no pass.
    "not_built": ([], False, ["6 of 6 objects of the libraries are not built or out of date", "build "]),
    "source_changed_since": ([], [append(CONTEXT, "\n")],
                             ["1 of 6 objects of the libraries are not built or out of date",
                              "quenlo_ext_engine_media_file.dir/context.cpp.o"]),
    "deps_line_changed_since": ([], [("src/service/http/CMakeLists.txt", "DEPS quenlo_runtime",
                                      "DEPS quenlo_runtime quenlo_mf")], ["CMake files changed since"]),
}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in CASES:
        sys.exit(__doc__ + "cases: " + " ".join(CASES))
    case, cmake, ninja, cxx = sys.argv[1:]
    edits, built, expected = CASES[case]
    # One object per source, each with its own includes.
    options = ["-DCMAKE_BUILD_TYPE=Release", "-DQUENLO_PCH=OFF", "-DQUENLO_UNITY_BUILD=OFF"]
    with fixture_build(HERE / "fixture", edits, (cmake, ninja, cxx), options, built=bool(built)) as (tree, build):
        for path, old, new in built if isinstance(built, list) else ():
            edit(tree, path, old, new)
        check = run([sys.executable, CHECK, build, f"--ninja={ninja}"])
    print(check.stdout + check.stderr)
    if expected is None:
        if check.returncode != 0:
            sys.exit(f"{case}: the check failed on a clean tree")
        for edge in ("quenlo_lib -> quenlo_mf  1  link", "quenlo_lib -> quenlo_runtime  1\n",
                     "quenlo_mf -> quenlo_ext_engine_media_file  1  link", "lib -> features  2"):
            if edge not in check.stdout:
                sys.exit(f"{case}: the graph lacks `{edge.strip()}`")
        return
    expect_failures(case, check, expected)


if __name__ == "__main__":
    main()
