#!/usr/bin/env bash
# Installs what the benchmarks need beyond the tests: Postfix's smtp-sink (a fast SMTP
# server written in C) and smtp-source (its client, the yardstick for throughput).
# Postfix itself is left unconfigured and not started. The chart is plain SVG: no packages.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh"
if [ ! -x /usr/sbin/smtp-sink ] || [ ! -x /usr/sbin/smtp-source ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends postfix >/dev/null
fi
