#!/usr/bin/env bash
# Builds the service if needed and runs it in the foreground with the options given,
# e.g. `bash scripts/run.sh -port=8080 -smtphost=smtp.example.com`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec "build/${PRESET:-release}/ferrypost" "$@"
