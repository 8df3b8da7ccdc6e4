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

# Without debug information the build takes about 40% less time; sanitizer builds keep it for
# their reports' file and line. DEBUG_INFO=ON brings it back.
DEBUG_INFO ?= OFF

ifneq ($(SANITIZE),)
BUILD := build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DVREK_SANITIZE=$(SANITIZE)
DEBUG_INFO := ON
endif

.PHONY: all deps configure configure-node configure-coordinator build interop-deps run install install-coordinator demo test fuzz-smoke fuzz sanitize bench coordinator format tidy clean soak faults cluster-bins

all: build

deps:
	@scripts/install-deps

# Warnings are errors here and in CI; a plain cmake build keeps them warnings.
configure: deps
	@cmake -S . -B $(BUILD) -DVREK_WERROR=ON -DVREK_DEBUG_INFO=$(DEBUG_INFO) \
	  -DVREK_BUILD_TESTS=ON -DVREK_BUILD_BENCH=ON -DVREK_BUILD_TOOLS=ON $(CMAKE_FLAGS) >/dev/null

# For `make run` and `make install`: only the node's packages. A build directory made here
# builds vrek-node alone (no tests, benchmarks, coordinator or stand-ins); one that `make test`
# made keeps what it has. The coordinator's targets add cpp-httplib (for the stand-ins built with it) and vrek-coordinator.
# $(call configure_lean,<install-deps set>,<-D settings always>)
define configure_lean
	@scripts/install-deps $(1)
	@if [ -f $(BUILD)/CMakeCache.txt ]; then parts=; else \
	  parts="-DVREK_BUILD_TESTS=OFF -DVREK_BUILD_BENCH=OFF -DVREK_BUILD_TOOLS=OFF"; fi; \
	  cmake -S . -B $(BUILD) -DVREK_WERROR=ON -DVREK_DEBUG_INFO=$(DEBUG_INFO) $$parts $(2) $(CMAKE_FLAGS) >/dev/null
endef
configure-node:
	$(call configure_lean,node,)
configure-coordinator:
	$(call configure_lean,coordinator,-DVREK_BUILD_TOOLS=ON)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

interop-deps:
	@if [ -f test/interop/package.json ]; then scripts/npm-deps test/interop; fi

run: configure-node
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-node
	@if [ -z "$$VREK_GITHUB_TOKEN_FILE" ] && [ ! -e "$(DEFAULT_TOKEN_FILE)" ]; then \
	  echo "make run: the node needs a GitHub token file, by default $(DEFAULT_TOKEN_FILE)," >&2; \
	  echo "make run: which does not exist. Create it, name another with VREK_GITHUB_TOKEN_FILE," >&2; \
	  echo "make run: or run without repository work: VREK_GITHUB_TOKEN_FILE=/dev/null make run" >&2; \
	  exit 1; \
	fi
	@$(BUILD)/bin/vrek-node

# vrek-node, its systemd unit and the README under PREFIX (/usr/local, where the unit runs the
# node), as root; DESTDIR=dir stages them under dir. `make install-coordinator` does the same
# for vrek-coordinator and its unit.
PREFIX ?= /usr/local
DESTDIR ?=
install: configure-node
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-node
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --component node --prefix $(PREFIX)

install-coordinator: configure-coordinator
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-coordinator
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --component coordinator --prefix $(PREFIX)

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
coordinator: configure-coordinator
	@cmake --build $(BUILD) -j $(JOBS) --target vrek-coordinator

SAN_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/test/tsan.supp $(TSAN_OPTIONS)" \
  UBSAN_OPTIONS="print_stacktrace=1 $(UBSAN_OPTIONS)"

# Says each step before it starts: the build (cmake's percentages), the suite (ctest's line per
# test as it ends, then the summary) and the fuzz smoke (scripts/fuzz's own steps and table).
test: configure interop-deps
	@echo "make test: building everything in $(BUILD)/ with $(JOBS) jobs"
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && n=$$(ctest -N | sed -n 's/^Total Tests: //p') && \
	  echo "make test: running the $$n tests with ctest, $(JOBS) at a time (a few minutes; tests that need root skip without it)" && \
	  $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(if $(SANITIZE),,if [ $(JOBS) -ge $(FUZZ_SMOKE_MIN_JOBS) ]; then $(MAKE) fuzz-smoke; else \
	  echo "make test: the clang fuzz smoke needs $(FUZZ_SMOKE_MIN_JOBS) or more jobs to fit the run's time; fuzz targets replayed only ('make fuzz-smoke' runs it)"; fi)

# The fuzz targets under clang, FUZZ_SMOKE_SECONDS each, when clang 19 is installed
# (scripts/install-deps fuzz); without it the suite's fuzz_replay_test has replayed them.
# Its clang build takes about 7 minutes on 2 cores, which would carry `make test` there past
# half an hour, so `make test` runs it only with FUZZ_SMOKE_MIN_JOBS or more jobs.
FUZZ_SMOKE_SECONDS ?= 10
FUZZ_SMOKE_MIN_JOBS ?= 4
fuzz-smoke:
	@if command -v clang++-19 >/dev/null 2>&1 && [ -e /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then \
	  echo "make test: the clang fuzz smoke: every fuzz target built with clang and run for $(FUZZ_SMOKE_SECONDS) s"; \
	  FUZZ_BUILD_JOBS=$(JOBS) scripts/fuzz build-fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS); \
	else \
	  echo "make test: clang 19 with its fuzzer runtime is not installed; fuzz targets replayed only (scripts/install-deps fuzz)"; \
	fi

# Long fuzz runs: every target (or FUZZ_TARGETS) for FUZZ_SECONDS, FUZZ_JOBS at a time, over
# working corpora kept in build-fuzz/corpus; figures per target at the end.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?=
fuzz:
	@scripts/install-deps fuzz
	@FUZZ_BUILD_JOBS=$(JOBS) scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The tests of SANITIZE_DIRS (directories of test/) built and run under each of SANITIZERS
# (ASan+UBSan, then TSan), in build-address-undefined and build-thread; `SANITIZE_DIRS=all`
# runs the whole suite. The default is the stack that faces hostile input.
SANITIZE_DIRS ?= core http libp2p messaging fuzz
SANITIZERS ?= address,undefined thread
sanitize: deps interop-deps
	@set -e; for san in $(SANITIZERS); do \
	  dir=build-$$(echo $$san | tr , -); \
	  cmake -S . -B $$dir -DVREK_WERROR=ON -DVREK_BUILD_BENCH=OFF -DVREK_SANITIZE=$$san $(CMAKE_FLAGS) >/dev/null; \
	  if [ "$(SANITIZE_DIRS)" = all ]; then subdirs=.; else subdirs="$(addprefix test/,$(SANITIZE_DIRS))"; fi; \
	  for d in $$subdirs; do $(MAKE) -C $$dir/$$d -j $(JOBS) all; done; \
	  for d in $$subdirs; do (cd $$dir/$$d && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600); done; \
	done

# Every benchmark with its output in $(BUILD)/bench-logs/<name>.log: a line per bench, then one
# table of every figure (ours, js, the ratio, which way is better, the limit, our fraction of
# it). BENCH_CORES=2,3 pins every bench and its peers to those cores; BENCH_FILTER=regex
# picks benches by name.
# The build's own output goes to $(BUILD)/bench-logs/build.log (its end is shown if it fails).
bench: configure interop-deps
	@mkdir -p $(BUILD)/bench-logs
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/bench-logs/build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/bench-logs/build.log; echo "make bench: the build failed (log $(BUILD)/bench-logs/build.log)"; exit 1; }
	@scripts/bench $(BUILD)

# clang-tidy with the repo's .clang-tidy (dropped results, use after move, ...) over all sources.
tidy: configure
	@scripts/install-deps tidy
	@scripts/tidy $(BUILD) $(JOBS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-*
