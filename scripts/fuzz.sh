#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each over its committed corpus
# (fuzz/corpus/<target>: seeds and every crash found so far) and then for
# FUZZ_SECONDS more (default 20), FUZZ_JOBS targets at a time (default: the
# cores). Fails when any target crashes, hangs or runs out of memory, printing
# the path of the input that did it. FUZZ_TARGETS picks some of the targets.
# New finds go to build/fuzz/corpus/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

targets=(${FUZZ_TARGETS:-email_reader base64 mailbox address header mail_body reply_line http_connection dkim})
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

start=$SECONDS
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
echo "== fuzz build: $((SECONDS - start))s"

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"

fuzz_one() {
  local t=$1 work=build/fuzz/corpus/$1 dict=()
  mkdir -p "$work" "$out/$t"
  # A copy, so the committed seeds are read first and new finds stay out of the tree.
  [ -d "fuzz/corpus/$t" ] && cp -n "fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # A single input that takes half a minute is a hang worth failing on, not a slow run.
  "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 \
    -artifact_prefix="$out/$t/" "${dict[@]}" "$work" >"$out/$t.log" 2>&1
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  { fuzz_one "$t" && echo ok >"$out/$t.status" || echo failed >"$out/$t.status"; } &
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$out/$t.status")" = ok ]; then
    echo "$t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | tail -1)"
  else
    failed+=("$t")
  fi
done
for t in "${failed[@]}"; do
  echo "== $t failed; the end of its log ($out/$t.log):"
  tail -40 "$out/$t.log"
  for input in "$out/$t"/*; do
    [ -e "$input" ] && echo "== $t: the input that failed it: $input"
  done
done
echo "== fuzz: $((SECONDS - start))s"
[ ${#failed[@]} -eq 0 ]
