#!/usr/bin/env python3
"""Fails when a file of one build target includes a header of a higher layer.

The link step already refuses calls upward; a header-only use (an inline function, a record)
would slip through it, so the build runs this check over every source of the agent.

Usage: check_layers.py SOURCE_DIR target=folder [target=folder ...]   (lowest layer first)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(reelkit/[^"]+)"', re.M)


def main():
    root = sys.argv[1]
    layers = []  # (folder, rank, target)
    for rank, arg in enumerate(sys.argv[2:]):
        target, folder = arg.split("=", 1)
        layers.append((folder.rstrip("/") + "/", rank, target))
    # The deepest folder wins: reelkit/index/repo/ belongs to repo, not index.
    layers.sort(key=lambda l: -len(l[0]))

    def owner(path):
        for folder, rank, target in layers:
            if path.startswith(folder):
                return rank, target
        return None

    faults = []
    for folder, rank, target in layers:
        base = os.path.join(root, folder)
        for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
            if not name.endswith((".h", ".cpp")):
                continue
            rel = folder + name
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                other = owner(inc)
                if other and other[0] > rank:
                    faults.append(f"{rel}: includes {inc} of target '{other[1]}', "
                                  f"a higher layer than '{target}'")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
