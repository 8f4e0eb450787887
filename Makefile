# Everyday commands over the CMake presets. `make test` is what CI runs.
SHELL := /bin/bash
NPROC := $(shell nproc)
JOBS ?= $(NPROC)
# ctest runs several test programs at once; keep it modest on small machines.
CTEST_JOBS ?= $(shell n=$(NPROC); echo $$(( n < 2 ? 2 : n )))
FUZZ_SECONDS ?= 60

# A fresh clone in another folder still hits the cache the working copy filled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test tsan bench fuzz format clean

deps:
	scripts/setup-deps

test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(CTEST_JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(CTEST_JOBS) -L tsan

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	scripts/run-benchmarks build/release

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
