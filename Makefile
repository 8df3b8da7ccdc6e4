# The two commands of the README: `make run` and `make test`. Both install what is missing.
comma := ,
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=
CMAKE_FLAGS ?=

ifneq ($(SANITIZE),)
BUILD := build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DVREK_SANITIZE=$(SANITIZE)
endif

.PHONY: all deps configure build interop-deps run test bench format tidy clean

all: build

deps:
	@scripts/install-deps

# Warnings are errors here and in CI; a plain cmake build keeps them warnings.
configure: deps
	@cmake -S . -B $(BUILD) -DVREK_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

interop-deps:
	@if [ -f test/interop/package.json ]; then scripts/npm-deps test/interop; fi

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-node
	@$(BUILD)/bin/vrek-node

test: build interop-deps
	@cd $(BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/test/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*/*_bench; do [ -x "$$b" ] && "$$b"; done

# clang-tidy with the repo's .clang-tidy (dropped results, use after move, ...) over all sources.
tidy: configure
	@scripts/install-deps tidy
	@scripts/tidy $(BUILD) $(JOBS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-*
