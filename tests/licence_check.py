#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every file of the source tree names its licence in its first lines, or is listed in REUSE.toml."""
import os
import re
import subprocess
import sys
import tomllib

TAG = "SPDX-License-Identifier: Apache-2.0"
HEAD_LINES = 5


def glob_to_regex(pattern):
    # REUSE globs: "**" crosses folders, "*" does not.
    out = ""
    i = 0
    while i < len(pattern):
        if pattern.startswith("**", i):
            out += ".*"
            i += 2
        elif pattern[i] == "*":
            out += "[^/]*"
            i += 1
        else:
            out += re.escape(pattern[i])
            i += 1
    return re.compile(out + r"\Z")


def tree_files(root):
    if os.path.exists(os.path.join(root, ".git")):  # a file in a worktree
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            capture_output=True, check=True).stdout.decode().split("\0")
        return sorted(p for p in listed if p and os.path.isfile(os.path.join(root, p)))
    skip = re.compile(r"(^|/)(\.git|build[^/]*|__pycache__)(/|$)")
    found = []
    for folder, dirs, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not skip.search(os.path.normpath(os.path.join(rel, d)))]
        found += [os.path.normpath(os.path.join(rel, n)) for n in names]
    return sorted(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "REUSE.toml"), "rb") as f:
        reuse = tomllib.load(f)
    covered = [glob_to_regex(p) for a in reuse.get("annotations", [])
               if a.get("SPDX-License-Identifier") == "Apache-2.0"
               for p in ([a["path"]] if isinstance(a["path"], str) else a["path"])]
    missing = []
    for path in tree_files(root):
        if any(r.match(path) for r in covered):
            continue
        with open(os.path.join(root, path), "rb") as f:
            head = b"".join(f.readline() for _ in range(HEAD_LINES))
        if TAG.encode() not in head:
            missing.append(path)
    for path in missing:
        print(f"{path}: no '{TAG}' in its first {HEAD_LINES} lines and not listed in REUSE.toml")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
