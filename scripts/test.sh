#!/usr/bin/env bash
# Installs what is missing, builds everything (library, extension, GoogleTest suites) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
# CMake 3.26 or newer comes from pip: Debian 12's own cmake (3.25) may stand earlier on PATH.
CMAKE=$($PY -c "import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, 'cmake'))")
CTEST=$(dirname "$CMAKE")/ctest
BUILD=${WELKO_BUILD_DIR:-build/ci}
JOBS=${JOBS:-$(nproc)}
"$CMAKE" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWELKO_BUILD_TESTS=ON -DPython3_EXECUTABLE="$(command -v $PY)"
"$CMAKE" --build "$BUILD" -j "$JOBS"
(cd "$BUILD" && "$CTEST" --output-on-failure -j "$JOBS")
# The Python suite runs against the module just built.
WELKO_MODULE_DIR="$PWD/$BUILD" $PY -m pytest -q tests/python
