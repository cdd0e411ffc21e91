#!/usr/bin/env python3
"""Fails if the core library holds AVX (VEX-encoded) instructions in any of
its own or its C++ runtime's functions beyond the AVX2 builds (namespace
beatcore::avx2: the network layers, the spectrogram's passes, the Viterbi's
source search, the whole-factor upsampling kernel): a standard-library
template or an Eigen function compiled for AVX2 that the linker kept in
place of the portable copy would run on every CPU.

    python avx_confined.py OBJDUMP LIBRARY

FFmpeg's functions (C, dispatched at run time by FFmpeg itself) are not
looked at: only C++ names in the namespaces below are.
"""

import re
import subprocess
import sys

OURS = re.compile(r"\b(beatcore|Eigen|std|__gnu_cxx)::")
AVX2_LAYERS = re.compile(r"\b(beatcore::avx2|EigenAvx2)::")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
VEX = re.compile(r"^\s*[0-9a-f]+:\s+v[a-z0-9]+\s")


def offenders(objdump, library):
    listing = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", library],
                             capture_output=True, text=True, check=True).stdout
    found, function = set(), ""
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
        elif VEX.match(line) and OURS.search(function) and not AVX2_LAYERS.search(function):
            found.add(function)
    return sorted(found)


def main():
    objdump, library = sys.argv[1:3]
    found = offenders(objdump, library)
    for function in found:
        print(f"AVX instructions outside the AVX2 builds: {function}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
