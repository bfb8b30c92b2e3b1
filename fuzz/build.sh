#!/usr/bin/env bash
# Builds the JSON fuzzer with clang's libFuzzer, AddressSanitizer and UBSan into build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${OUT:-build/fuzz}
mkdir -p "$OUT"
CXX=${CXX:-clang++-14}
$CXX -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -DBOOST_JSON_NO_LIB -DBOOST_ALL_NO_LIB \
  fuzz/json_fuzz.cpp fuzz/boost_json_src.cpp \
  src/core/json/*.cpp src/core/core_error.cpp src/core/records/*.cpp \
  -o "$OUT/json_fuzz"
echo "$OUT/json_fuzz"
