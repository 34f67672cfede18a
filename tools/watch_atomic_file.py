#!/usr/bin/python3
"""Reads a file over and over while another process replaces it, and fails
if any read shows bytes other than one of the complete versions allowed.

  watch_atomic_file.py PATH STOPFILE SHA256 [SHA256 ...]

Runs until STOPFILE exists; prints "reads=N versions=K" and exits 1 on the
first partial or unknown content (a missing file also counts: an atomic
replacement never leaves the name absent).
"""
import hashlib
import os
import sys


def main():
    path, stop, allowed = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    reads, seen = 0, set()
    print("ready", flush=True)
    while not os.path.exists(stop):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            print("file vanished during replacement", file=sys.stderr)
            return 1
        digest = hashlib.sha256(data).hexdigest()
        if digest not in allowed:
            print(f"partial or unknown content: {len(data)} bytes {digest}", file=sys.stderr)
            return 1
        reads += 1
        seen.add(digest)
    print(f"reads={reads} versions={len(seen)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
