#!/usr/bin/env bash
# Installs whatever is missing, then builds and runs every test on each preset of
# TEST_PRESETS: the optimised build, then again under the address and
# undefined-behaviour sanitizers (TEST_PRESETS=release for one pass).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for preset in ${TEST_PRESETS:-release debug}; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done
