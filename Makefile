# The two commands a newcomer needs: `make run ARGS='...'` and `make test`.
PRESET ?= release
BIN := build/$(PRESET)/ferrypost

.PHONY: deps build run test demo clean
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

clean:
	rm -rf build
