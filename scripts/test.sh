#!/usr/bin/env bash
# Installs what is missing, builds everything (library, extension, GoogleTest suites) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
BUILD=${WELKO_BUILD_DIR:-build/ci}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWELKO_BUILD_TESTS=ON -DPython3_EXECUTABLE="$(command -v $PY)"
cmake --build "$BUILD" -j "$JOBS"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")
# The Python suite runs against the module just built.
WELKO_MODULE_DIR="$PWD/$BUILD" $PY -m pytest -q tests/python
