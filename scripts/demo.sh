#!/usr/bin/env bash
# Runs the demo (examples/demo.py). Installs what is missing, builds the module, then runs it:
# against the OpenAI service when OPENAI_API_KEY is set, else against a canned local server.
#   WELKO_MODULE_DIR=<dir>   use an already built welko.abi3.so from <dir> instead of installing
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
if [ -n "${WELKO_MODULE_DIR:-}" ]; then
  export PYTHONPATH="$WELKO_MODULE_DIR${PYTHONPATH:+:$PYTHONPATH}"
else
  bash scripts/setup.sh
  $PY -m pip install -q --disable-pip-version-check --no-build-isolation .
fi
# Run from outside the source tree so the installed module is the one imported.
exec $PY "$PWD/examples/demo.py" "$@"
