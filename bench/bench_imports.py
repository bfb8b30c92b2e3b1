#!/usr/bin/env python3
"""Whether the clients of a bench/python_bench.py run can import what they need, asked before
the run starts: a client that cannot import its module would only leave its rows out of the
tables, which reads as a finished run.

Run as a script (`bench_imports.py MODULE...`) it is the child that tries the imports, on the
sys.path a client's child has (WELKO_MODULE_DIR first), and prints {module: error} of those that
fail. welko fails there too when WELKO_MODULE_DIR does not hold it, even if an installed welko
would import.
"""

import importlib.machinery
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The module an SDK's client imports, and the package that provides it (welko's clients need
# welko; http.client and the libcurl floor nothing beyond Python and the C compiler).
SDK_MODULES = {
    "openai SDK": ("openai", "openai"), "anthropic SDK": ("anthropic", "anthropic"),
    "google-genai SDK": ("google.genai", "google-genai"),
    "boto3 bedrock-runtime": ("boto3", "boto3"),
    "cohere SDK": ("cohere", "cohere"), "mistralai SDK": ("mistralai.client", "mistralai"),
    "openai SDK float": ("openai", "openai"), "openai SDK base64": ("openai", "openai"),
}


def module_dir_problem(where):
    """Why welko cannot come from the folder `where` (a WELKO_MODULE_DIR or a --variant's DIR), or
    None. Put first on sys.path, a folder without the module lets `import welko` fall through to an
    installed one, and a run would measure that build under the folder's name."""
    if not os.path.isdir(where):
        return "no such directory"
    if importlib.machinery.PathFinder.find_spec("welko", [where]) is None:
        return "it holds no welko module"
    return None


def import_welko():
    """welko as a bench script's own process imports it: from WELKO_MODULE_DIR when that is set,
    which must then hold it; else the installed one. Exits 2 naming the folder otherwise."""
    where = os.environ.get("WELKO_MODULE_DIR")
    if where:
        problem = module_dir_problem(where)
        if problem:
            print(f"{os.path.basename(sys.argv[0])}: welko is not importable from "
                  f"WELKO_MODULE_DIR={where} ({problem}): {how_to_build(where)}, or point it "
                  "at a build directory such as build/ci", file=sys.stderr)
            sys.exit(2)
        sys.path.insert(0, where)
    import welko
    return welko


def how_to_build(where):
    """The commands that make a welko build the bench can import: into `where` (a WELKO_MODULE_DIR
    or a --variant's DIR) when one is named, else into build/dev, as bench/README.md does. `pip
    install` makes no such directory (its objects stay in build/<wheel tag>), so it is no answer
    to a folder that lacks the module."""
    target = os.path.abspath(where) if where else os.path.join(ROOT, "build", "dev")
    build = (f"build it (cmake -S {ROOT} -B {target} -G Ninja -DCMAKE_BUILD_TYPE=Release "
             f"-DWELKO_BUILD_TESTS=OFF -DPython3_EXECUTABLE={sys.executable} "
             f"&& cmake --build {target} --target welko)")
    if where:
        return build
    return f"{build} and set WELKO_MODULE_DIR={target}"


def missing_modules(clients, welko_dir):
    """One line for each module a client of `clients` cannot import, with how to get it; empty
    when every one imports. `welko_dir(name)` is the WELKO_MODULE_DIR a client imports welko from
    (a --variant has its own; None: as this process's environment says). Asked of a child per
    welko directory, as the clients are, so that the answer is theirs and not this process's."""
    needs = {}  # WELKO_MODULE_DIR (or None) → {module: the first client that needs it}
    for name in clients:
        base = name.split(" (")[0]
        module = "welko" if base.startswith("welko") else SDK_MODULES.get(base, (None,))[0]
        if module:
            where = welko_dir(name) if module == "welko" else None
            needs.setdefault(where, {}).setdefault(module, name)
    pips = dict(SDK_MODULES.values())
    lines = []
    for where, modules in needs.items():
        env = dict(os.environ)
        if where:
            env["WELKO_MODULE_DIR"] = where
        out = subprocess.run([sys.executable, os.path.abspath(__file__), *modules],
                             capture_output=True, text=True, cwd="/", env=env)
        try:
            failed = json.loads(out.stdout)
        except ValueError:  # the check itself failed: its last line of error says why
            failed = dict.fromkeys(modules, (out.stderr.strip().splitlines() or ["no answer"])[-1])
        where = where or os.environ.get("WELKO_MODULE_DIR")
        for module, error in failed.items():
            if module == "welko":
                lines.append(f"welko is not importable{f' from {where}' if where else ''} "
                             f"({error}): {how_to_build(where)}")
            else:
                lines.append(f"{modules[module]} missing ({error}): pip install {pips[module]}")
    return lines


def main():
    import importlib
    where = os.environ.get("WELKO_MODULE_DIR")
    if where:
        sys.path.insert(0, where)
    failed = {}
    for m in sys.argv[1:]:
        if m == "welko" and where and module_dir_problem(where):
            failed[m] = module_dir_problem(where)
            continue
        try:
            importlib.import_module(m)
        except Exception as e:  # a broken build fails otherwise than by a missing module
            text = str(e).splitlines()
            failed[m] = f"{type(e).__name__}: {text[0]}" if text else type(e).__name__
    print(json.dumps(failed))


if __name__ == "__main__":
    main()
