#!/usr/bin/python3
"""Lists every call that sets the process's audio system up or takes it down,
or opens a stream through it, outside its one place, and fails on any.

PortAudio's set-up and take-down are safe against no other such call, and a
set-up on a frozen JACK server may never return: every library of ours that
may share a process goes through platform/audio_system (one turn, a bounded
wait) instead of calling them itself. A stream opens there too: a stranded
audio system opens none, and an open given up strands it.

Usage: audio_system_set_up_sites.py SOURCE_ROOT
"""
import os
import re
import sys

CALL = re.compile(r"\bPa_(Initialize|Terminate|OpenStream|OpenDefaultStream)\s*\(")
THE_PLACE = os.path.join("platform", "audio_system", "audio_system_turn.cpp")
SOURCES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hpp", ".mm")
SKIPPED = {"build", ".git", "third_party", "external"}


def calls_elsewhere(root):
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders if d not in SKIPPED and not d.startswith("build")]
        for name in files:
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative == THE_PLACE:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    code = line.split("//", 1)[0]
                    if CALL.search(code):
                        found.append(f"{relative}:{number}: {line.strip()}")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = calls_elsewhere(sys.argv[1])
    for site in found:
        print(site)
    if found:
        print(f"{len(found)} set-up or take-down call(s) outside {THE_PLACE}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
