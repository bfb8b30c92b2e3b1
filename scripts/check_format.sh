#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or fuzz/ differs from what the pinned clang-format makes
# of it (the version is pinned in scripts/setup.sh: formatting changes between releases).
# Fix with: scripts/check_format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
WANT=18.1.8
CF=$($PY -c "import clang_format, os; print(os.path.join(os.path.dirname(clang_format.__file__), 'data', 'bin', 'clang-format'))")
if ! "$CF" --version | grep -q "version $WANT"; then
  echo "check_format: need clang-format $WANT from pip (scripts/setup.sh), found: $("$CF" --version)" >&2
  exit 1
fi
mapfile -t files < <(find src tests fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
if [ "${1:-}" = "--fix" ]; then
  "$CF" -i --style=file:.clang-format "${files[@]}"
  exit 0
fi
"$CF" --dry-run --Werror --style=file:.clang-format "${files[@]}"
