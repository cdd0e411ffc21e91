#!/usr/bin/env python3
"""Weights that do not fit the network fail the build, not an analysis: the
generator (cmake/network_weights.cmake) refuses a file that is not a weights
file, and the compiler a source whose values are too few or too many for
the network's shapes (network_weights.h).

    python weights_fit.py CMAKE CXX CORE_DIR WEIGHTS SCRATCH_DIR
"""

import subprocess
import sys
from pathlib import Path


def build(cmake, cxx, core, generator, weights, scratch):
    """'generator' or 'compiler', the step that refused weights, or None;
    and what that step said."""
    source = scratch / (weights.stem + ".cpp")
    made = subprocess.run([cmake, f"-DINPUT={weights}", f"-DOUTPUT={source}", "-P", str(generator)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        return "generator", made.stderr
    compiled = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", f"-I{core}", str(source)],
                              capture_output=True, text=True)
    if compiled.returncode != 0:
        return "compiler", compiled.stderr
    return None, ""


def main():
    cmake, cxx, core, good_path, scratch = sys.argv[1:]
    core, scratch = Path(core), Path(scratch)
    generator = Path(__file__).resolve().parents[3] / "cmake" / "network_weights.cmake"
    scratch.mkdir(parents=True, exist_ok=True)
    good = Path(good_path).read_bytes()
    cases = [
        ("shipped", good, None, ""),
        ("empty", b"", "generator", "not a beat network weights file"),
        ("magic_only", good[:8], "generator", "no whole number of float32 values"),
        ("later_magic", good[:7] + b"3" + good[8:], "generator", "not a beat network weights file"),
        ("earlier_magic", good[:7] + b"1" + good[8:], "generator", "not a beat network weights file"),
        ("stray_byte", good + b"\0", "generator", "no whole number of float32 values"),
        ("one_value_short", good[:-4], "compiler", "does not fit the network's shapes"),
        ("one_value_over", good + bytes(4), "compiler", "does not fit the network's shapes"),
    ]
    failures = 0
    for name, content, refused_by, reason in cases:
        weights = scratch / f"{name}.weights"
        weights.write_bytes(content)
        step, said = build(cmake, cxx, core, generator, weights, scratch)
        if step != refused_by or reason not in " ".join(said.split()):  # CMake wraps its messages
            print(f"{name}: refused by {step}, expected {refused_by} saying {reason!r}:\n{said[-2000:]}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
