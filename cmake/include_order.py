#!/usr/bin/env python3
"""Refuses an #include that goes against the layer order of the modules.

Every source and header under src/, halvesta-agent/ and halvesta-nm-host/ (tests
included) belongs to a module; a quoted include "<module>/..." names another. A
module may include a module of a lower layer only, or one that RANK lists below
it within its own layer. Exit status 1 and one line per offending include when
any goes upward; run by ctest as include_order.

Usage: include_order.py SOURCE_DIR
"""
import os
import re
import sys

# Lowest first. Modules on one line share a layer and may not include each
# other; a fractional rank orders the few that may.
RANK = {
    "core": 0,
    "platform": 1, "platform/testing": 1.5, "platform/desktop": 1.5,
    "mail": 2, "render": 2,
    "features": 3,
    "tokenize": 4,
    "infer": 5,
    "explain": 6,
    "paths": 7, "policy": 7, "store": 7,
    "api/state": 8, "api/state/testing": 8.5,
    "api/transport": 9, "report": 9, "nmhost": 9,
    "update": 9.5,
    "api/routes": 10, "api/console": 10,
    "halvesta-agent": 11, "halvesta-nm-host": 11,
}
SUB_MODULES = {"api": ("state", "transport", "routes", "console"), "platform": ("desktop", "testing")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(parts):
    """The module of a path split at '/', relative to src/ (or a program's folder)."""
    top = parts[0]
    if top in SUB_MODULES and len(parts) > 2 and parts[1] in SUB_MODULES[top]:
        name = top + "/" + parts[1]
        # The state's fakes are a library of their own, linked by tests only.
        if name == "api/state" and len(parts) > 3 and parts[2] == "testing":
            return "api/state/testing"
        return name
    return top


def main(root):
    bad = []
    files = includes = 0
    for top in ("src", "halvesta-agent", "halvesta-nm-host"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).split(os.sep)
                own = module_of(rel[1:]) if rel[0] == "src" else rel[0]
                if own not in RANK:
                    bad.append(f"{'/'.join(rel)}: module {own} has no layer")
                    continue
                files += 1
                # A module's tests sit just above it: they may use its fakes.
                rank = RANK[own] + (0.75 if "tests" in rel else 0)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    parts = target.split("/")
                    if parts[0] == "src":
                        parts = parts[1:]
                    if len(parts) < 2:
                        continue  # a file of the same folder
                    other = module_of(parts) if parts[0] in RANK or parts[0] in SUB_MODULES else None
                    if other is None or other == own:
                        continue
                    if other not in RANK:
                        continue  # a program's own sub-folder, or a test peer
                    includes += 1
                    if RANK[other] >= rank:
                        bad.append(f"{'/'.join(rel)}: {own} includes \"{target}\" of {other}, which is not below it")
    for line in bad:
        print(line)
    if bad:
        print(f"include order: {len(bad)} includes against the order")
        return 1
    print(f"include order: {files} files, {includes} includes across modules, none against the order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
