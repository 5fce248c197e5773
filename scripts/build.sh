#!/usr/bin/env bash
# Installs whatever Debian packages are missing, then builds one CMake preset
# (release unless PRESET says otherwise). Needs only bash and apt-get to start.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
