#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers run one way down: core at the bottom, transport on core, providers on transport, the engine
on core only (it sees the model interfaces, never a concrete adapter or the transport), and the
Python binding on top of everything. Two further rules: the framework files at the root of
src/providers include no service folder (a service depends on the framework, never the reverse),
and only src/python includes Python.h.

Usage: scripts/check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)
Exit status 0 when clean, 1 with one line per violation otherwise.
"""

import argparse
import pathlib
import re
import sys

# Layer of the including file -> layers it may include from.
ALLOWED = {
    "core": {"core"},
    "transport": {"core", "transport"},
    "providers": {"core", "transport", "providers"},
    "engine": {"core", "engine"},
    "python": {"core", "transport", "providers", "engine", "python"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def violations(root: pathlib.Path):
    src = root / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(src)
        layer = rel.parts[0]
        if layer not in ALLOWED:
            if len(rel.parts) > 1:
                yield f"src/{rel}: not in a known layer ({', '.join(sorted(ALLOWED))})"
            continue
        at_providers_root = layer == "providers" and len(rel.parts) == 2
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            bracket, target = m.groups()
            where = f"src/{rel}:{number}"
            if bracket == "<":
                if target == "Python.h" and layer != "python":
                    yield f"{where}: includes <Python.h>; only src/python may"
                continue
            parts = target.split("/")
            if parts[0] not in ALLOWED:
                continue  # a generated or third-party header
            if parts[0] not in ALLOWED[layer]:
                yield (f"{where}: {layer} includes \"{target}\"; {layer} may include "
                       f"{', '.join(sorted(ALLOWED[layer]))}")
            elif at_providers_root and parts[0] == "providers" and len(parts) > 2:
                yield (f"{where}: the providers framework includes the service folder "
                       f"\"{target}\"")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    found = list(violations(args.root))
    for v in found:
        print(v)
    if found:
        print(f"layer check: {len(found)} violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
