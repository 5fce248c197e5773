#!/usr/bin/env bash
# Installs every Debian package that building, running and testing ferrypost needs.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev libc-ares-dev libidn2-dev libgtest-dev
  media-types openssl ca-certificates curl
  python3 python3-aiosmtpd python3-dkim nginx-light
  postfix dovecot-core spamassassin
  clang libclang-rt-14-dev clang-format
  systemd
  prometheus debhelper lintian man-db systemd-container
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The interop test runs its own Postfix instance; the system's stays unconfigured.
echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
