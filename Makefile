# The two commands a newcomer needs: `make run ARGS='...'` and `make test`.
PRESET ?= release
BIN := build/$(PRESET)/ferrypost

.PHONY: deps build run test demo fuzz bench clean
deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	$(BIN) $(ARGS)

test: build
	@ctest --preset $(PRESET) -j2

demo: build
	@bash scripts/demo.sh $(BIN)

# Each parser of outside input, and the HTTP connection code, under libFuzzer
# for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@mkdir -p build/fuzz/corpus
	@for t in email_reader base64 mailbox header mail_body reply_line http_connection; do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS)s"; \
	  dict=; [ -f fuzz/$$t.dict ] && dict=-dict=fuzz/$$t.dict; \
	  build/fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz/ \
	    $$dict build/fuzz/corpus/$$t 2>&1 | tail -1 || exit 1; \
	done

# Load and memory figures against Postfix's smtp-sink (docs/benchmarks.md).
bench: build
	@bash scripts/install-bench-deps.sh
	@/usr/bin/python3 bench/run.py $(BIN)

clean:
	rm -rf build
