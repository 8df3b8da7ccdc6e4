# The two commands of the README: `make run` and `make test`. Both install what is missing.
comma := ,
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=
CMAKE_FLAGS ?=
# cmake's generated makefiles recurse; without this every level says where it enters and leaves.
MAKEFLAGS += --no-print-directory
# The node's default GitHub token file (VREK_GITHUB_TOKEN_FILE unset or empty).
DEFAULT_TOKEN_FILE = $(HOME)/AI/secrets/passwords_and_tokens/gh-token

ifneq ($(SANITIZE),)
BUILD := build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DVREK_SANITIZE=$(SANITIZE)
endif

.PHONY: all deps configure build interop-deps run demo test bench coordinator format tidy clean soak faults cluster-bins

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
	@if [ -z "$$VREK_GITHUB_TOKEN_FILE" ] && [ ! -e "$(DEFAULT_TOKEN_FILE)" ]; then \
	  echo "make run: the node needs a GitHub token file, by default $(DEFAULT_TOKEN_FILE)," >&2; \
	  echo "make run: which does not exist. Create it, name another with VREK_GITHUB_TOKEN_FILE," >&2; \
	  echo "make run: or run without repository work: VREK_GITHUB_TOKEN_FILE=/dev/null make run" >&2; \
	  exit 1; \
	fi
	@$(BUILD)/bin/vrek-node

# Three nodes, each in a network namespace of its own, with vrek-coordinator and stand-in
# GitHub and Ollama servers; ends after a task's escalation (or Ctrl-C). `make demo
# OLLAMA_HOST=host:port` uses that Ollama (an OLLAMA_HOST from the environment is not taken);
# DEMO_FLAGS=--short ends it once the first plan has been published and received.
DEMO_OLLAMA := $(if $(filter command line,$(origin OLLAMA_HOST)),$(OLLAMA_HOST),)
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-node vrek-coordinator vrek-demo-services
	@OLLAMA_HOST="$(DEMO_OLLAMA)" scripts/demo $(DEMO_FLAGS) $(BUILD)/bin

# Cluster runs in network namespaces (root), not part of `make test`. `make soak` drives five
# nodes with steady traffic for SOAK_MINUTES (60) and prints memory and descriptors per ten
# minutes, the gossip delivery and every error line; `make faults` runs twenty nodes and js
# peers through packet loss, delay and jitter, a partition that heals and killed nodes, and
# prints delivery, latency, duplicates and re-forming times. CLUSTER_OUT=dir keeps the logs.
SOAK_MINUTES ?= 60
CLUSTER_OUT ?=
cluster-bins: configure interop-deps
	@scripts/install-deps cluster
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-node vrek-coordinator vrek-demo-services

soak: cluster-bins
	@scripts/cluster/soak --minutes $(SOAK_MINUTES) $(if $(CLUSTER_OUT),--out $(CLUSTER_OUT)) $(BUILD)/bin

faults: cluster-bins
	@scripts/cluster/faults $(if $(CLUSTER_OUT),--out $(CLUSTER_OUT)) $(BUILD)/bin

# Builds build/bin/vrek-coordinator only.
coordinator: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-coordinator

test: build interop-deps
	@cd $(BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/test/tsan.supp $(TSAN_OPTIONS)" \
	  UBSAN_OPTIONS="print_stacktrace=1 $(UBSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build interop-deps
	@for b in $(BUILD)/bench/*/*_bench; do [ -x "$$b" ] && "$$b"; done

# clang-tidy with the repo's .clang-tidy (dropped results, use after move, ...) over all sources.
tidy: configure
	@scripts/install-deps tidy
	@scripts/tidy $(BUILD) $(JOBS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-*
