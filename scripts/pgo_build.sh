#!/usr/bin/env bash
# Builds and installs the module tuned by a recorded profile (a profile-guided build): an
# instrumented build of the module runs scripts/pgo_train.py against the canned server, then the
# module is built again with the profile that run wrote, and installed with pip. It takes two
# builds of the module instead of one.
#   WELKO_PGO_WORK=<dir>  where the instrumented build and the profile go (default build/pgo)
#   WELKO_PGO_OUT=<dir>   build the tuned module in <dir> instead of installing it (for
#                         WELKO_MODULE_DIR=<dir>, as the tests and bench/python_bench.py use)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/python_env.sh
# CMake 3.26 or newer comes from pip: Debian 12's own cmake (3.25) may stand earlier on PATH.
CMAKE=$("$PY" -c "import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, 'cmake'))")
JOBS=${JOBS:-$(nproc)}
WORK=${WELKO_PGO_WORK:-build/pgo}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
PROFILE=$WORK/profile
rm -rf "$PROFILE"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DWELKO_BUILD_TESTS=OFF
        -DWELKO_WARNINGS_AS_ERRORS=OFF -DPython3_EXECUTABLE="$(command -v "$PY")"
        -DWELKO_PGO_DIR="$PROFILE")
"$CMAKE" -S . -B "$WORK/generate" "${common[@]}" -DWELKO_PGO=generate
"$CMAKE" --build "$WORK/generate" --target welko -j "$JOBS"
WELKO_MODULE_DIR="$WORK/generate" "$PY" scripts/pgo_train.py
if ! compgen -G "$PROFILE/*.gcda" >/dev/null; then
  echo "pgo_build.sh: the training run wrote no profile to $PROFILE" >&2
  exit 1
fi
if [ -n "${WELKO_PGO_OUT:-}" ]; then
  "$CMAKE" -S . -B "$WELKO_PGO_OUT" "${common[@]}" -DWELKO_PGO=use
  "$CMAKE" --build "$WELKO_PGO_OUT" --target welko -j "$JOBS"
else
  # A build directory of its own: the plain install's build/<wheel tag> keeps objects built
  # without the profile, and sharing it would make each of the two rebuild everything.
  # --config-settings in full: pip has the short -C only from 23.1, and Debian 12's is 23.0.1.
  "$PY" -m pip install --no-build-isolation --config-settings=cmake.define.WELKO_PGO=use \
    --config-settings=cmake.define.WELKO_PGO_DIR="$PROFILE" \
    --config-settings=build-dir="$WORK/wheel" .
fi
echo "pgo_build.sh: built with the profile in $PROFILE"
