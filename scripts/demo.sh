#!/usr/bin/env bash
# Starts a local SMTP sink and the service, sends one request with an
# attachment, and shows the reply and the message that arrived.
# With no binary given, it installs what is missing and builds one first.
set -euo pipefail
bin=${1:+$(realpath "$1")}
cd "$(dirname "$0")/.."
if [ -z "$bin" ]; then
  bash scripts/build.sh
  bin=build/release/ferrypost
fi
smtp_port=${SMTP_PORT:-2525}
http_port=${HTTP_PORT:-8089}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

/usr/bin/python3 -u -m aiosmtpd -n -l "127.0.0.1:$smtp_port" >"$work/sink.txt" 2>&1 &
"$bin" -port=$http_port -smtphost=127.0.0.1 -smtpport=$smtp_port 2>"$work/service.log" &
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing is listening on port $1" >&2
  return 1
}
wait_for_port "$smtp_port"
wait_for_port "$http_port"

attachment=$(printf 'Hello from the attachment.\n' | base64 -w0)
request=$(cat <<JSON
{"from": "Demo Sender <sender@example.com>", "to": ["recipient@example.com"],
 "subject": "ferrypost demo", "message": "<h1>It works</h1>",
 "attachments": {"hello.txt": "$attachment"}}
JSON
)
echo "== request"
echo "$request"
echo
echo "== reply"
curl -s --data-binary "$request" "http://127.0.0.1:$http_port/"
echo
sleep 0.3
echo
echo "== service log"
cat "$work/service.log"
echo
echo "== message received by the SMTP sink"
cat "$work/sink.txt"
