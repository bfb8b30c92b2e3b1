#!/usr/bin/env bash
# Builds the library, the extension and the GoogleTest suites with a sanitizer, in a build
# directory of their own, and runs every C++ suite and the whole Python suite against them. Fails on
# any sanitizer report, in a test process or in any process a test starts (child interpreters, mock
# servers, forked children), as well as on a failing test.
#   bash scripts/sanitize.sh           AddressSanitizer and UndefinedBehaviorSanitizer (CI runs it)
#   bash scripts/sanitize.sh thread    ThreadSanitizer: run it before landing a threading change
#   PYTHON=<interpreter>        as for scripts/test.sh
#   WELKO_SANITIZE_BUILD_DIR    the build directory (default build/asan, or build/tsan for thread)
#   JOBS=<n>                    parallel build jobs
#
# The reports go to files (the sanitizers' log_path) and not to standard error: a test that checks a
# child's exit status or output would not notice a report there, nor one in a mock server. Every
# process writes <build>/sanitizer-logs/report.<pid>; the run fails when any such file exists, and
# prints them.
#
# The Python interpreter is not built with the sanitizer, so its runtime is preloaded, and with it
# libstdc++: the sanitizer looks up the real __cxa_throw when it starts, and in a Python process
# that is before the extension has loaded libstdc++, so the first C++ exception would stop the run
# ("CHECK failed ... real___cxa_throw").
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
case "$mode" in
  address)
    san_flags="-fsanitize=address,undefined -fno-sanitize=alignment,null"
    san_lib=libasan.so
    build_default=build/asan ;;
  thread)
    san_flags="-fsanitize=thread"
    # g++ 12 warns at every atomic_thread_fence (Asio's reference counts and fenced blocks) that
    # ThreadSanitizer does not see it. A report that such a fence would have ordered is false and
    # belongs in scripts/sanitizers/tsan.supp, with the proof.
    warn_flags="-Wno-tsan"
    san_lib=libtsan.so
    build_default=build/tsan ;;
  *) echo "usage: bash scripts/sanitize.sh [thread]" >&2; exit 2 ;;
esac
bash scripts/setup.sh --test
. scripts/python_env.sh
CMAKE=$("$PY" -c "import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, 'cmake'))")
CTEST=$(dirname "$CMAKE")/ctest
BUILD=${WELKO_SANITIZE_BUILD_DIR:-$build_default}
case "$BUILD" in /*) BUILD_ABS=$BUILD ;; *) BUILD_ABS=$PWD/$BUILD ;; esac
JOBS=${JOBS:-$(nproc)}
SUPP=$PWD/scripts/sanitizers

# -O1 with line tables (-g1) for the reports' frames and frame pointers for their stacks, NDEBUG as
# in the Release build (build type None: no flags of the build type's own). Two of
# UndefinedBehaviorSanitizer's checks are left out: `alignment` and `null` more than double the
# compile time of the coroutine-heavy files, a misaligned access is no fault on the x86-64 this runs
# on, and a null dereference still faults and AddressSanitizer reports it with its stack.
# Warnings are not errors here: g++ 12 warns that ThreadSanitizer does not see
# atomic_thread_fence, and instrumented code draws -Wmaybe-uninitialized the plain build does not.
# No profile-guided flags (a stale cache entry must not bring a profile into this build); ccache,
# when present, is used as in the plain build: the sanitizer flags are part of its key.
cflags="$san_flags ${warn_flags:-} -fno-omit-frame-pointer -O1 -g1 -DNDEBUG"
"$CMAKE" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DWELKO_BUILD_TESTS=ON \
  -DPython3_EXECUTABLE="$PY" -DWELKO_WARNINGS_AS_ERRORS=OFF -DWELKO_PGO= \
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$san_flags" -DCMAKE_MODULE_LINKER_FLAGS="$san_flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$san_flags"
"$CMAKE" --build "$BUILD" -j "$JOBS"

LOGS=$BUILD_ABS/sanitizer-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
# Common to every process: stop at the first report, write it to a file of the process's own.
common="halt_on_error=1:log_path=$LOGS/report:print_suppressions=0"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
# The tests skip by name what cannot run under this sanitizer: tests/python/conftest.py keyed on
# this variable, the C++ fork tests on the compiler's __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__.
export WELKO_SANITIZER=$mode

failed=()
# The C++ suites are built with the sanitizer throughout and check for leaks at exit. A suite that
# hangs (a deadlock the sanitizer made or found) fails after 25 minutes instead of holding CI.
(cd "$BUILD" && ASAN_OPTIONS="$common:detect_leaks=1" \
  "$CTEST" --output-on-failure --no-tests=error --timeout 1500 -j "$JOBS") || failed+=("C++ suites (ctest exit $?)")

# The Python suite against the sanitized module, the runtime preloaded into every interpreter
# (children inherit LD_PRELOAD and the options). No leak check here: the interpreter itself leaves
# memory unfreed at exit by design. The whole suite runs: on two cores it is under three minutes of
# the half hour this stage takes, the rest being the build, so a subset would save little.
# The allocation-failure sweep (tests/python/test_allocation_failure.py, CI mode) and the targeted
# tests that preload the same failing allocator run here too, for AddressSanitizer: the failure
# paths they take are where a use after free would hide. The allocator is built to stand in front
# of the sanitizer's and preloaded before this runtime (the shim_env fixture sets ASAN_OPTIONS
# verify_asan_link_order=0 for the interpreters it starts); it has no build for ThreadSanitizer,
# which skips those tests.
runtime=$(g++ -print-file-name="$san_lib")
cxxlib=$(g++ -print-file-name=libstdc++.so)
for lib in "$runtime" "$cxxlib"; do
  [ -e "$lib" ] || { echo "sanitize.sh: no $lib (g++ -print-file-name)" >&2; exit 1; }
done
LD_PRELOAD="$runtime $cxxlib" ASAN_OPTIONS="$common:detect_leaks=0" WELKO_MODULE_DIR="$BUILD_ABS" \
  "$PY" -m pytest -q tests/python || failed+=("Python suite (pytest exit $?)")

reports=("$LOGS"/report.*)
if [ -e "${reports[0]}" ]; then
  for r in "${reports[@]}"; do
    printf '\n==== %s\n' "$r" >&2
    cat "$r" >&2
  done
  failed+=("${#reports[@]} sanitizer report(s), printed above and kept in $LOGS")
fi
if ((${#failed[@]})); then
  # One line, the failures joined: printf would repeat its format for each extra argument and put
  # the second failure where the mode stands.
  joined=${failed[0]}
  for f in "${failed[@]:1}"; do joined+="; $f"; done
  printf 'sanitize.sh (%s): failed: %s\n' "$mode" "$joined" >&2
  exit 1
fi
echo "sanitize.sh ($mode): every test passed with no sanitizer report"
