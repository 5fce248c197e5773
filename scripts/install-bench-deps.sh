#!/usr/bin/env bash
# Installs what the benchmarks need beyond the tests: Postfix's smtp-sink (a fast SMTP
# server written in C) and smtp-source (its client, the yardstick for throughput); for the
# relay scenarios (bench/relay.py) nginx's stream and mail modules, iproute2, iptables and
# libnetfilter-queue (to delay a link where the kernel has no netem), Node.js with npm, and
# nodemailer from the npm registry into a cache folder of the benchmark's own.
# Postfix itself is left unconfigured and not started. The chart is plain SVG: no packages.
set -euo pipefail
bash "$(dirname "$0")/install-deps.sh"

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
packages=(postfix nginx libnginx-mod-stream libnginx-mod-mail iproute2 iptables
  libnetfilter-queue-dev gcc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian, with its own npm: only the commands matter.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The same folder bench/relay.py looks in; one exact version, so figures compare over time.
nodemailer_version=7.0.13
cache=${FERRYPOST_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrypost-bench}/node
installed=$(node -p "require('$cache/node_modules/nodemailer/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$nodemailer_version" ]; then
  mkdir -p "$cache"
  npm install --prefix "$cache" --no-save --no-package-lock --no-audit --no-fund \
    "nodemailer@$nodemailer_version" >/dev/null
fi
