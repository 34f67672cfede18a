#!/usr/bin/python3
"""tools/repeated_compiles.py <build dir> [ninja]: fails when the build compiles
one source file more than once, apart from the few files below.

In a build without sanitizer options the plug-in files and the libraries of
the tree compile their shared sources alike (zendri_bundle_library() in
cmake/Zendri.cmake), so a second compile of a file is time a cold build (a
fresh clone, a CI runner without a warm cache) pays for nothing. The check
reads what `ninja all` would run, so libraries that nothing builds are not
counted."""
import collections
import re
import shlex
import subprocess
import sys
from pathlib import Path

# Files compiled more than once on purpose, and why.
REPEATS = {
    "tests/plugins/vst3/probe_fixture.cpp": "two test plug-ins from one file, told apart by a definition",
    "adapters/amp/editor_teardown.cpp": "in the amp's CLAP and VST3 test libraries, each a bundle's whole part",
    "adapters/amp/libraries.cpp": "in the amp's VST3 controller library and the CLAP file",
}


def main():
    build = Path(sys.argv[1]).resolve()
    ninja = sys.argv[2] if len(sys.argv) > 2 else "ninja"
    cache = (build / "CMakeCache.txt").read_text()
    source = Path(re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)).resolve()
    commands = subprocess.run([ninja, "-C", str(build), "-t", "commands", "all"],
                              check=True, capture_output=True, text=True).stdout
    compiles = collections.Counter()
    for line in commands.splitlines():
        args = shlex.split(line)
        if "-c" not in args:
            continue
        i = args.index("-c")
        if i + 1 >= len(args):
            continue
        file = Path(args[i + 1])
        file = (file if file.is_absolute() else build / file).resolve()
        if file.is_relative_to(source) and not file.is_relative_to(build):
            compiles[str(file.relative_to(source))] += 1
    bad = sorted(name for name, n in compiles.items() if n > 1 and name not in REPEATS)
    for name in bad:
        print(f"repeated_compiles: {name} compiles {compiles[name]} times", file=sys.stderr)
    print(f"repeated_compiles: {len(bad)} files compile more than once")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
