# make demo   sets up ROOT (if needed), builds, and runs the demo (pictures in build/demo/)
# make test   sets up ROOT (if needed), builds, and runs every test; then, where the machine
#             supports them, the compiled tests again under AddressSanitizer and UBSan, and the
#             concurrency test under ThreadSanitizer
# make check  the same without the sanitizer passes
# make bench  builds and runs the benchmarks and the comparison with peer tools
# ROOT_WHEEL_VERSION=... (another ROOT wheel than the one scripts/setup-root.sh pins) builds and
# tests in build-<version>, beside the pinned build.
ROOT_WHEEL_PIN := $(shell sed -n 's/^ROOT_WHEEL_PIN="\(.*\)"/\1/p' scripts/setup-root.sh)
ifneq ($(filter-out $(ROOT_WHEEL_PIN),$(ROOT_WHEEL_VERSION)),)
BUILD  ?= build-$(ROOT_WHEEL_VERSION)
else
BUILD  ?= build
endif
SANBUILD ?= $(BUILD)/sanitize
TSANBUILD ?= $(BUILD)/tsan
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SHELL  := /bin/bash

# configure(dir, extra cmake args): one CMake configuration against the ROOT set-up found.
define configure
	@mkdir -p $(1) && source $(BUILD)/root-paths.env && cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DROOT_CONFIG="$$ROOT_CONFIG" -DMAP2D_ROOT_VENV="$$MAP2D_ROOT_VENV" $(2) \
	  > $(1)/cmake.log 2>&1 || { cat $(1)/cmake.log; exit 1; }
endef

.PHONY: all setup configure build demo test check test-sanitize bench clean

all: build

setup:
	@MAP2D_BUILD_DIR=$(abspath $(BUILD)) scripts/setup-root.sh

configure: setup
	$(call configure,$(BUILD),$(CMAKE_ARGS))

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@source $(BUILD)/env.sh && $(BUILD)/map2d run --despeckle 10 --despike 5,3 --fill-voids --remove-form 1,1 --level --center \
	  --smear 0.05,0.05 --png $(BUILD)/demo --root $(BUILD)/demo/results.root data/sample.xyz
	@source $(BUILD)/env.sh && $(BUILD)/map2d run --resize 3,2,10,8 --shift 0.5,-0.25 \
	  --png $(BUILD)/demo/moved data/sample.xyz
	@echo "pictures in $(BUILD)/demo/ (cleaned) and $(BUILD)/demo/moved/ (resized and shifted)," \
	  "results in $(BUILD)/demo/results.root"

test: check
	@$(MAKE) --no-print-directory test-sanitize

# check: every test once, without the sanitizer passes.
check: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: setup
	@if scripts/sanitizers-work.sh; then \
	  $(MAKE) --no-print-directory sanitize-build && \
	  cd $(SANBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	    LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer/lsan.supp):print_suppressions=0 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L compiled; \
	else echo "AddressSanitizer and UBSan do not run on this machine: the sanitizer pass is skipped."; fi
	@if scripts/sanitizers-work.sh thread; then \
	  $(MAKE) --no-print-directory tsan-build && \
	  cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/sanitizer/tsan.supp) \
	    ctest --output-on-failure -j $(JOBS) -R '^Concurrency\.EveryOperation|^IOTest\.$(TSAN_IO_TESTS)'; \
	else echo "ThreadSanitizer does not run on this machine: the thread sanitizer pass is skipped."; fi

# ThreadSanitizer: the library and the concurrency tests only (the operations', and the file
# library's from several threads), their threads started by the tests themselves (TBB's pool
# synchronises in uninstrumented code, which ThreadSanitizer cannot see).
TSAN_IO_TESTS := (ROOTFilesAndPicturesLeave|NoLineOfAnotherThread|PicturesFromEightThreads)
tsan-build:
	$(call configure,$(TSANBUILD),-DMAP2D_SANITIZE_THREAD=ON $(CMAKE_ARGS))
	@cmake --build $(TSANBUILD) -j $(JOBS) --target test_threads test_io

sanitize-build:
	$(call configure,$(SANBUILD),-DMAP2D_SANITIZE=ON $(CMAKE_ARGS))
	@cmake --build $(SANBUILD) -j $(JOBS)

# bench: installs the peer tools when missing (Debian packages, with apt-get when root), builds,
# then bench/run.sh times Map2D and the peers and prints the table ($(BUILD)/bench/peers.csv),
# the field solvers' and the storage layer's.
bench:
	@missing=(); for p in python3-scipy python3-astropy libgwyddion20-dev pkg-config; do \
	  dpkg -s $$p >/dev/null 2>&1 || missing+=($$p); done; \
	if [ $${#missing[@]} -gt 0 ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "[bench] installing $${missing[*]}"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$${missing[@]}" >/dev/null; \
	  else echo "[bench] not root (or no apt-get): not installing $${missing[*]}; the peers they provide are skipped"; fi; \
	fi
	@$(MAKE) --no-print-directory build BUILD=$(BUILD) JOBS=$(JOBS)
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
