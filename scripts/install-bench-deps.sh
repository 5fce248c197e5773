#!/usr/bin/env bash
# Installs what the benchmarks need beyond the tests: Postfix's smtp-sink, a fast
# SMTP server written in C. Postfix itself is left unconfigured and not started.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh"
if ! command -v smtp-sink >/dev/null && [ ! -x /usr/sbin/smtp-sink ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends postfix >/dev/null
fi
