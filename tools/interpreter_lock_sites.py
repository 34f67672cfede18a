#!/usr/bin/python3
"""Fails on every place that steps out of or back into the Python interpreter by hand.

The engine module does that only through engine/bindings/interpreter_lock.{h,cpp}: the raw pybind11 guards and
CPython calls abort the process when a thread comes back while the interpreter shuts down, and misread whether a
thread holds the lock once a subinterpreter exists. Any other C or C++ file of the tree that names one of them is
listed and the check fails (the build runs it).

Usage: interpreter_lock_sites.py SOURCE_ROOT [STAMP]
"""
import os
import re
import sys

RAW = re.compile(r"\b(gil_scoped_release|gil_scoped_acquire|PyEval_SaveThread|PyEval_RestoreThread|"
                 r"PyEval_AcquireThread|PyEval_ReleaseThread|Py_BEGIN_ALLOW_THREADS|Py_END_ALLOW_THREADS|"
                 r"PyGILState_Ensure|PyGILState_Release|PyGILState_Check)\b")
ALLOWED = {os.path.join("engine", "bindings", "interpreter_lock.h"),
           os.path.join("engine", "bindings", "interpreter_lock.cpp")}
SKIPPED = {".git", "build", "node_modules"}
SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inl")


def raw_sites(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if rel in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = RAW.search(line)
                    if m:
                        found.append(f"{rel}:{number}: {m.group(1)}")
    return found


def main():
    root = sys.argv[1]
    found = raw_sites(root)
    for line in found:
        print(f"interpreter lock taken or released by hand (use engine/bindings/interpreter_lock.h): {line}",
              file=sys.stderr)
    if found:
        return 1
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
