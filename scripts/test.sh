#!/usr/bin/env bash
# Installs whatever is missing, then builds and runs every test on each preset of
# TEST_PRESETS: the optimised build, then again under the address and
# undefined-behaviour sanitizers, then under the thread sanitizer
# (TEST_PRESETS=release for one pass). Compiler warnings are errors here;
# FERRYPOST_WERROR=OFF lets a compiler newer than Debian 12's through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for preset in ${TEST_PRESETS:-release debug tsan}; do
  echo "== $preset"
  start=$SECONDS
  cmake --preset "$preset" -DFERRYPOST_WERROR="${FERRYPOST_WERROR:-ON}" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
  echo "== $preset: $((SECONDS - start))s"
done
