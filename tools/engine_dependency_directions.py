#!/usr/bin/python3
"""Lists every place where the engine's folders depend upward, and fails on any.

The engine's folders stand in layers, lowest first:
    graph <- timeline <- media, sampler, hosting, midi, live, control, mixer <- core <- bindings <- module
A non-test source of one folder may include headers only from its own layer or
below, and an engine library may link only libraries of its own layer or
below, never one that links it back.

The platform folders (platform/*) stand below all of them: the engine and the
plug-ins use them, and they use no other folder of the tree; a platform
library links no library of the engine.

Usage: engine_dependency_directions.py SOURCE_ROOT
"""
import os
import re
import sys

LAYERS = [["graph"], ["timeline"], ["media", "sampler", "hosting", "midi", "live", "control", "mixer"], ["core"],
          ["bindings"], ["module"]]
LAYER = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"engine/([A-Za-z0-9_]+)/([^"]+)"')
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"')
ADD_LIBRARY = re.compile(r"add_library\(\s*([A-Za-z0-9_]+)")
LINK = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)


def is_test_source(path):
    name = os.path.basename(path)
    parts = path.split(os.sep)
    return "_test" in name or "_fuzz" in name or "testing" in parts


def top_folder(root, path):
    return os.path.relpath(path, os.path.join(root, "engine")).split(os.sep)[0]


def upward_includes(root):
    found = []
    for directory, _, files in os.walk(os.path.join(root, "engine")):
        for name in sorted(files):
            path = os.path.join(directory, name)
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")) or is_test_source(path):
                continue
            here = top_folder(root, path)
            if here not in LAYER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in LAYER and LAYER[m.group(1)] > LAYER[here]:
                        found.append(f"{os.path.relpath(path, root)}:{number}: includes engine/{m.group(1)}/{m.group(2)}")
    return found


def source_files(top):
    for directory, _, files in os.walk(top):
        for name in sorted(files):
            path = os.path.join(directory, name)
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")) and not is_test_source(path):
                yield path


def platform_includes(root):
    """Includes of another folder of the tree from a non-test platform source."""
    folders = {name for name in os.listdir(root) if os.path.isdir(os.path.join(root, name))}
    found = []
    for path in source_files(os.path.join(root, "platform")):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = ANY_INCLUDE.match(line)
                if m and m.group(1) in folders and m.group(1) != "platform":
                    found.append(f"{os.path.relpath(path, root)}:{number}: includes {m.group(1)}/{m.group(2)}")
    return found


def platform_links(root):
    """Platform libraries that link an engine library."""
    found = []
    for directory, _, files in os.walk(os.path.join(root, "platform")):
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(directory, "CMakeLists.txt")
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8", errors="replace").read())
        libraries = set(ADD_LIBRARY.findall(text))
        for m in LINK.finditer(text):
            if m.group(1) in libraries:
                for target in sorted(set(re.findall(r"\bengine_[A-Za-z0-9_]+", m.group(2)))):
                    found.append(f"{m.group(1)} (platform) links {target}")
    return found


def engine_libraries(root):
    """(library -> folder, library -> linked libraries) from the engine's CMake lists."""
    folder_of, links = {}, {}
    for directory, _, files in os.walk(os.path.join(root, "engine")):
        for name in sorted(files):
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.join(directory, name)
            text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8", errors="replace").read())
            for m in ADD_LIBRARY.finditer(text):
                if m.group(1).startswith("engine_"):
                    folder_of[m.group(1)] = top_folder(root, path)
            for m in LINK.finditer(text):
                links.setdefault(m.group(1), set()).update(re.findall(r"\bengine_[A-Za-z0-9_]+", m.group(2)))
    return folder_of, links


def upward_links(root):
    folder_of, links = engine_libraries(root)
    found = []
    for library, targets in sorted(links.items()):
        if library not in folder_of:
            continue
        here = folder_of[library]
        for target in sorted(targets):
            there = folder_of.get(target)
            if there in LAYER and here in LAYER and LAYER[there] > LAYER[here]:
                found.append(f"{library} ({here}) links {target} ({there})")
    # Two libraries that reach each other, at any distance.
    def reaches(start, goal):
        seen, stack = set(), [start]
        while stack:
            node = stack.pop()
            for nxt in links.get(node, ()):
                if nxt == goal:
                    return True
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append(nxt)
        return False
    libraries = sorted(folder_of)
    for i, a in enumerate(libraries):
        for b in libraries[i + 1:]:
            if reaches(a, b) and reaches(b, a):
                found.append(f"{a} and {b} link each other")
    return found


def main():
    if len(sys.argv) != 2 or not os.path.isdir(os.path.join(sys.argv[1], "engine")):
        print("usage: engine_dependency_directions.py SOURCE_ROOT", file=sys.stderr)
        return 2
    root = sys.argv[1]
    breaks = upward_includes(root) + upward_links(root) + platform_includes(root) + platform_links(root)
    for line in breaks:
        print(line)
    print(f"{len(breaks)} upward dependencies")
    return 1 if breaks else 0


if __name__ == "__main__":
    sys.exit(main())
