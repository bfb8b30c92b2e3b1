#!/usr/bin/env bash
# Runs the demo (examples/demo.py). Installs what is missing, builds and installs the module, then
# runs it: against the OpenAI service when OPENAI_API_KEY is set, else against a canned local server.
# The build keeps its directory (build/<wheel tag>, set in pyproject.toml), so a second run
# recompiles only what changed.
#   PYTHON=<interpreter>     the Python to use (default python3; see scripts/python_env.sh)
#   WELKO_MODULE_DIR=<dir>   use an already built welko.abi3.so from <dir> instead of installing
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${WELKO_MODULE_DIR:-}" ]; then
  . scripts/python_env.sh
  export PYTHONPATH="$WELKO_MODULE_DIR${PYTHONPATH:+:$PYTHONPATH}"
else
  bash scripts/setup.sh
  . scripts/python_env.sh
  echo "demo.sh: building and installing the module into $PY (build/ keeps the objects)"
  # -v: pip shows the build's output as it runs, ninja's "[n/N] Building ..." lines (a first build
  # takes minutes); without it pip shows only a spinner until the end. scikit-build-core's
  # build.verbose, which would print every compiler command too, is left unset.
  "$PY" -m pip install -v --disable-pip-version-check --root-user-action=ignore \
    --no-build-isolation .
fi
exec "$PY" examples/demo.py "$@"
