#!/usr/bin/env bash
# Installs everything welko needs to build, test and run its demo on a fresh Debian 12 machine.
# Safe to run again: installed packages are skipped quickly.
set -euo pipefail
DEBS=(ninja-build g++ pkg-config ccache ca-certificates
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libcurl4-openssl-dev libssl-dev zlib1g-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      tinyproxy microsocks openssl)
missing=()
for p in "${DEBS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
PY=${PYTHON:-python3}
$PY -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.26" ninja pytest openai websockets cohere boto3 google-genai \
  mistralai anthropic botocore werkzeug python-multipart "clang-format==18.1.8"
