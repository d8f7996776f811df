# make demo   sets up ROOT (if needed), builds, and runs the demo (pictures in build/demo/)
# make test   sets up ROOT (if needed), builds, and runs every test
# make bench  builds and runs the benchmarks and the comparison with peer tools
BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SHELL  := /bin/bash

.PHONY: all setup configure build demo test bench clean

all: build

setup:
	@MAP2D_BUILD_DIR=$(abspath $(BUILD)) scripts/setup-root.sh

configure: setup
	@source $(BUILD)/root-paths.env && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DROOT_INCDIR="$$ROOT_INCDIR" -DROOT_LIBDIR="$$ROOT_LIBDIR" -DROOT_BINDIR="$$ROOT_BINDIR" \
	  -DROOT_CXX_STANDARD="$$ROOT_CXX_STANDARD" -DROOT_PYTHON="$$ROOT_PYTHON" \
	  -DROOT_PYTHONPATH="$$ROOT_PYTHONPATH" $(CMAKE_ARGS) > $(BUILD)/cmake.log || { cat $(BUILD)/cmake.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@source $(BUILD)/env.sh && cd $(BUILD) && ./map2d-demo demo

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
