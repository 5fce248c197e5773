# Shorthands for those who have make; each target calls a script in scripts/, which is
# what the README tells a newcomer to run (a fresh Debian has no make).
PRESET ?= release
BIN := build/$(PRESET)/ferrypost

.PHONY: deps build run test demo deb fuzz bench bench-relay bench-attacks bench-loops clean
deps:
	@bash scripts/install-deps.sh

build:
	@PRESET=$(PRESET) bash scripts/build.sh

run:
	@PRESET=$(PRESET) bash scripts/run.sh $(ARGS)

# Every test on the optimised build, then again under the address and
# undefined-behaviour sanitizers, then under the thread sanitizer
# (TEST_PRESETS=release for one pass).
TEST_PRESETS ?= release debug tsan
test:
	@TEST_PRESETS="$(TEST_PRESETS)" bash scripts/test.sh

demo: build
	@bash scripts/demo.sh $(BIN)

# The Debian package, from the optimised build.
deb:
	@bash scripts/build-deb.sh

# Each parser of outside input, and the HTTP connection code, under libFuzzer
# for FUZZ_SECONDS (default 60), starting from the committed corpora in
# fuzz/corpus/ (copied into build/fuzz/corpus/, where new finds stay).
FUZZ_SECONDS ?= 60
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# Speed and memory figures against Postfix's smtp-sink and smtp-source (docs/benchmarks.md),
# always on the optimised build; BENCH_ARGS='--vs OLD_BINARY' adds a before-and-after.
# Then, as root, the relay scenarios below (RELAY_ARGS for them).
BENCH_ARGS ?=
bench:
	@bash scripts/install-bench-deps.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ferrypost
	@/usr/bin/python3 bench/run.py build/release/ferrypost $(BENCH_ARGS)
	@if [ "$$(id -u)" -eq 0 ]; then /usr/bin/python3 bench/relay.py build/release/ferrypost $(RELAY_ARGS); \
	else echo "relay scenarios left out: they need root (make bench-relay)"; fi

# The relay scenarios alone (docs/benchmarks.md, "Through a relay"): TLS and AUTH in front of
# smtp-sink, on loopback and across a link with 10 ms each way between network namespaces,
# beside nodemailer and smtplib; needs root. RELAY_ARGS='--vs OLD_BINARY' adds a
# before-and-after, --variant='-smtppipelining' (repeatable) sets the service's options.
RELAY_ARGS ?=
bench-relay:
	@bash scripts/install-bench-deps.sh
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ferrypost
	@/usr/bin/python3 bench/relay.py build/release/ferrypost $(RELAY_ARGS)

# The resource tests' attacks as figures (docs/benchmarks.md, "Under attack"), on the
# optimised build; ATTACK_ARGS='--vs OLD_BINARY' adds a before-and-after. The cgroup row
# needs root and a cgroup v1 memory controller.
ATTACK_ARGS ?=
bench-attacks:
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ferrypost
	@/usr/bin/python3 bench/attacks.py build/release/ferrypost $(ATTACK_ARGS)

# The byte loops beside memcpy (docs/benchmarks.md), on the optimised build.
bench-loops:
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target hot_loops
	@build/release/bench/hot_loops

clean:
	rm -rf build
