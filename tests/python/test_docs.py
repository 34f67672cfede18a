"""The documents stay true to the tree: every repository path they name
exists, and nothing in the repository points outside it."""
import glob
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = ["README.md", "docs/ARCHITECTURE.md", "docs/TESTING.md"]
TOP = {"adapters", "amp", "bench", "cmake", "compressor", "docs", "engine", "eq", "examples",
       "host_accel", "installer", "platform", "sfz", "synth", "tests", "tools"}


def named_paths(text):
    for token in re.findall(r"`([^`\s]+)`", text):
        token = token.rstrip(".,:;")
        if "/" not in token or any(c in token for c in "<>$~"):
            continue
        if token.split("/")[0] in TOP:
            yield token


def test_every_named_path_exists():
    missing = []
    for doc in DOCS:
        with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
            for path in named_paths(f.read()):
                if not glob.glob(os.path.join(ROOT, path)):
                    missing.append(f"{doc}: {path}")
    assert missing == []


def test_nothing_refers_outside_the_repository():
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True).stdout
    offenders = []
    for name in listed.decode().split("\0"):
        if not name or name.startswith(".ci/"):
            continue
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if b"../" + b"shared" in f.read():
                offenders.append(name)
    assert offenders == []
