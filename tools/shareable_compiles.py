#!/usr/bin/python3
"""tools/shareable_compiles.py <build dir>: fails when a compile command names
the checkout's or the build's folder in a definition.

Such a file misses the compiler cache in every other checkout or build folder
(a CI run in a fresh clone compiles it again). A target's definitions of paths
are rooted at run time (zendri_root_paths() in cmake/Zendri.cmake); only the
generated zendri_build_roots.c (by its text, not a definition) and the
small files below hold a root, each compiled once."""
import json
import re
import shlex
import sys
from pathlib import Path

HOLDERS = {
    "amp/core/factory_bank_note.cpp",
}


def main():
    build = Path(sys.argv[1]).resolve()
    cache = (build / "CMakeCache.txt").read_text()
    source = Path(re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)).resolve()
    roots = [str(build), str(source)]
    bad = []
    for entry in json.loads((build / "compile_commands.json").read_text()):
        file = Path(entry["file"]).resolve()
        name = str(file.relative_to(source)) if file.is_relative_to(source) else str(file)
        if name in HOLDERS:
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        for i, a in enumerate(args):
            d = a[2:] if a.startswith("-D") else args[i + 1] if a == "-D" and i + 1 < len(args) else None
            if d is not None and any(r in d for r in roots):
                bad.append(f"{name}: -D{d}")
    for line in bad:
        print(f"shareable_compiles: {line}", file=sys.stderr)
    print(f"shareable_compiles: {len(bad)} definitions name a checkout or build folder")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
