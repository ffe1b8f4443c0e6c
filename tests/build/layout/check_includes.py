#!/usr/bin/env python3
"""Checks that the SDK's folders depend only downwards: api/ on links/,
hub/ and platform/; links/ on hub/ and platform/; hub/ on platform/ and the
vendor's interfaces in vendor/ (never the pipe link above it); platform/
and vendor/ on nothing of the SDK. Every folder may use the
public headers in include/. Prints each include that breaks the rule; with --graph, also
the folder graph as it is: each folder, the folders it includes from and how
many includes each."""
import collections
import argparse
import pathlib
import re
import sys

# The SDK folders each folder may include from, besides itself and include/.
ALLOWED = {
    "api": {"links", "vendor", "hub", "platform"},
    "links": {"vendor", "hub", "platform"},
    "hub": {"vendor", "platform"},
    "vendor": set(),
    "platform": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative):
    """The folder of ALLOWED a path of the tree lies in, deepest first."""
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if relative == folder or relative.startswith(folder + "/"):
            return folder
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--graph", action="store_true", help="print the folder graph too")
    arguments = parser.parse_args()
    root = pathlib.Path(arguments.source_dir)
    broken = []
    edges = collections.Counter()
    for path in sorted(root.glob("*/**/*")):
        relative = path.relative_to(root).as_posix()
        source = folder_of(relative)
        if source is None or path.suffix not in {".h", ".hpp", ".cpp", ".in"}:
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if "/" not in included:
                # Beside the file itself, or a public header.
                continue
            target = folder_of(included)
            if target is None or target == source:
                continue
            edges[(source, target)] += 1
            if target in ALLOWED[source]:
                continue
            broken.append(f"{relative}: includes {included} ({source}/ may not use {target}/)")
    if arguments.graph:
        for source in ALLOWED:
            used = ", ".join(f"{t}/ ({n})" for (s, t), n in sorted(edges.items()) if s == source)
            print(f"{source}/ -> {used or 'nothing of the SDK'}")
    for line in broken:
        print(line)
    print(f"{len(broken)} include(s) against the folders' order" if broken else "the folders depend only downwards")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
