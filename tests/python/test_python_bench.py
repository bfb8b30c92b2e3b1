"""bench/python_bench.py as its README runs it: what a run lacks is named, and a short run prints
what it can."""

import argparse
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

BENCH = os.path.join(ROOT, "bench")
SMALL_RUN = ["--calls", "50", "--repeat", "1", "--only", "seq"]


@pytest.fixture(scope="module")
def bare_python(tmp_path_factory):
    """An interpreter with nothing installed: no welko, no SDK."""
    venv = tmp_path_factory.mktemp("bare") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    return str(venv / "bin" / "python")


def module_dirs(tmp_path):
    """Directories for WELKO_MODULE_DIR: "build" holds the module under test alone (not the
    site-packages it may be installed in, whose SDKs would then import), "broken" a welko that
    fails to import, as a build for another machine would, "empty" no module at all."""
    import welko
    build, broken, empty = tmp_path / "build", tmp_path / "broken", tmp_path / "empty"
    for d in (build, broken, empty):
        d.mkdir()
    shutil.copy(welko.__file__, build)
    (broken / "welko.py").write_text("raise ImportError('undefined symbol: curl_easy_init')\n")
    return {"build": str(build), "broken": str(broken), "empty": str(empty)}


# (id, interpreter: "bare" or this one, WELKO_MODULE_DIR: "build", "broken", "empty" or none,
# arguments, the lines expected on stderr; {cwd} is the folder the bench is run from, {python} the
# interpreter). This interpreter has "build" installed as well (on PYTHONPATH): a folder without
# the module must not fall through to it. A folder that lacks welko is answered with the commands
# that build one there (pip's install makes no such folder).
MISSING_CASES = [
    ("nothing-installed", "bare", None, [],
     ["python_bench: welko is not importable (ModuleNotFoundError: No module named 'welko'): "
      "build it (cmake -S " + ROOT + " -B " + os.path.join(ROOT, "build", "dev") + " -G Ninja "
      "-DCMAKE_BUILD_TYPE=Release -DWELKO_BUILD_TESTS=OFF -DPython3_EXECUTABLE={python} && "
      "cmake --build " + os.path.join(ROOT, "build", "dev") + " --target welko) and set "
      "WELKO_MODULE_DIR=" + os.path.join(ROOT, "build", "dev"),
      "python_bench: openai SDK missing (ModuleNotFoundError: No module named 'openai'): "
      "pip install openai"]),
    ("sdk-missing-welko-built", "bare", "build", ["--suite", "google"],
     ["python_bench: google-genai SDK missing (ModuleNotFoundError: No module named 'google'): "
      "pip install google-genai"]),
    ("variant-that-fails-to-import", "this", "build", ["--clients", "welko", "--variant",
                                                       "before={broken}"],
     ["python_bench: welko is not importable from {broken} (ImportError: undefined symbol: "
      "curl_easy_init): build it"]),
    ("module-dir-without-module", "this", "empty", ["--clients", "welko"],
     ["python_bench: welko is not importable from {empty} (it holds no welko module): build it"]),
    # A relative folder is the caller's, though the clients run elsewhere.
    ("relative-module-dir", "this", "relative", ["--clients", "welko"],
     ["python_bench: welko is not importable from {cwd}/nowhere (no such directory): build it"]),
    # As bench/README.md's own line has it, copied literally.
    ("variant-folder-that-is-not-there", "this", "build", ["--clients", "welko", "--variant",
                                                           "before=DIR"],
     ["python_bench: welko is not importable from {cwd}/DIR (no such directory): build it"]),
]


# Guards the fault where a client that could not import its module printed a traceback, was left
# out of the tables, and the run still exited 0.
@pytest.mark.parametrize("python,module_dir,extra,expected", [c[1:] for c in MISSING_CASES],
                         ids=[c[0] for c in MISSING_CASES])
def test_a_missing_module_stops_the_run_naming_it(bare_python, tmp_path, python, module_dir,
                                                  extra, expected):
    dirs = dict(module_dirs(tmp_path), cwd=str(tmp_path), relative="nowhere")
    env = {k: v for k, v in os.environ.items() if k != "WELKO_MODULE_DIR"}
    if module_dir:
        env["WELKO_MODULE_DIR"] = dirs[module_dir]
    if python == "bare":
        exe = bare_python
    else:
        exe = sys.executable
        env["PYTHONPATH"] = dirs["build"]
    dirs["python"] = exe
    extra = [a.format(**dirs) for a in extra]
    out = subprocess.run([exe, os.path.join(BENCH, "python_bench.py"), *SMALL_RUN, *extra],
                         capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=120)
    assert out.returncode == 2, out.stderr
    lines = out.stderr.splitlines()
    for want in expected:
        want = want.format(**dirs)
        assert [line for line in lines if line.startswith(want)], (want, out.stderr)
    assert len(lines) == len(expected), out.stderr  # one line each, no traceback
    assert out.stdout == ""  # stopped before any table


def seq_row(p50, cpu, sys_us):
    return {"load": 1.0, "import_ms": 5.0, "p50_us": p50, "p99_us": 2 * p50, "cpu_us": cpu,
            "user_us": cpu - sys_us, "sys_us": sys_us, "hwm_mb": 30.0}


# (id, the floor's rounds, welko's rounds, welko's paired ratios expected (None: left out), text
# expected, whether "n/a" is explained)
SHORT_RUN_CASES = [
    ("no-kernel-tick", [seq_row(30, 14, 0)], [seq_row(90, 42, 7)],
     {"p50_us": 3.0, "cpu_us": 3.0, "user_us": 2.5, "sys_us": None},
     "in the kernel 7.0 µs against 0.0 µs (n/a)", True),
    ("no-cpu-tick", [seq_row(30, 0, 0)], [seq_row(90, 42, 7)], {"p50_us": 3.0, "cpu_us": None},
     "CPU/call n/a (paired by round: p50 3.00×, p99 3.00×, CPU/call n/a)", True),
    # The paired median is over the rounds that have a figure.
    ("one-round-of-two-without-a-tick", [seq_row(30, 14, 0), seq_row(30, 14, 7)],
     [seq_row(90, 42, 7), seq_row(90, 42, 14)], {"sys_us": 2.0}, "(paired by round: p50 3.00×",
     False),
]


# Guards the fault where a floor figure of zero (a run of few calls can see no tick of CPU time)
# ended `--calls 50 --repeat 1` in ZeroDivisionError before any table was printed.
@pytest.mark.parametrize("floor,welko,paired,text,note", [c[1:] for c in SHORT_RUN_CASES],
                         ids=[c[0] for c in SHORT_RUN_CASES])
def test_a_short_run_prints_the_ratios_it_can(monkeypatch, capsys, floor, welko, paired, text,
                                              note):
    monkeypatch.syspath_prepend(BENCH)
    import python_bench as bench

    runs = {"welko": welko, "libcurl floor": floor}
    results = {("seq", name): bench.median_rows(rows) for name, rows in runs.items()}
    bench.add_paired_floor_ratios(results, runs)
    got = results[("seq", "welko")]["paired"]
    for key, value in paired.items():
        assert got.get(key) == (None if value is None else pytest.approx(value)), key
    args = argparse.Namespace(suite="openai", chunks=10000, instr_calls=500, paced_events=1000,
                              big_bytes=5_000_000)
    bench.report(results, ["welko", "libcurl floor"], bench.SUITES["openai"], args)
    out = capsys.readouterr().out
    assert text in out, out
    assert ("n/a: a ratio to a figure that reads zero" in out) == note, out
