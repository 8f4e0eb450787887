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

.PHONY: deps deps-product test tsan tsan-h264dec tsan-h265dec tsan-swd tsan-hwdecode bench fuzz fuzz-build demo demo-call demo-conference demo-transport soak format clean

deps:
	scripts/setup-deps

# What the product and its demos need, without the test judges and peers.
deps-product:
	scripts/setup-deps product

# GoogleTest programs and ctest leave their results in build/ci/test-results,
# from which oracle-summary counts the tests that outside programs judged; a
# skipped one fails the run.
RESULTS := $(CURDIR)/build/ci/test-results
test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	rm -rf $(RESULTS) && mkdir -p $(RESULTS)
	status=0; \
	QV_REQUIRE_JUDGES=1 GTEST_OUTPUT=xml:$(RESULTS)/ \
	  ctest --preset ci -j $(CTEST_JOBS) --output-junit $(RESULTS)/ctest.xml || status=$$?; \
	QV_REQUIRE_JUDGES=1 scripts/oracle-summary build/ci || status=$$(( status ? status : 1 )); \
	exit $$status

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(CTEST_JOBS) -L tsan

# The H.264 decoder's frame-thread and concealment tests alone under
# ThreadSanitizer: the part of `make tsan` that CI runs (a few dozen files to
# build, where the whole preset would be a second full build).
tsan-h264dec: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target h264dec_thread_test h264dec_conceal_test \
	  h264dec_conceal_oracle_test
	QV_REQUIRE_JUDGES=1 ctest --preset tsan -j $(CTEST_JOBS) --no-tests=error -L tsan -R '^h264dec_'

# The H.265 decoder's frame and tile threads and concealment under
# ThreadSanitizer, as CI runs them (on top of tsan-h264dec's build).
tsan-h265dec: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target h265dec_thread_test h265dec_conceal_test \
	  h265dec_tile_test
	QV_REQUIRE_JUDGES=1 ctest --preset tsan -j $(CTEST_JOBS) --no-tests=error -L tsan -R '^h265dec_'

# The software decode manager's handle, pool and decoder threads under
# ThreadSanitizer, as CI runs them (on top of tsan-h264dec's build).
tsan-swd: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target swd_test swd_oracle_test swd_hevc_test
	QV_REQUIRE_JUDGES=1 ctest --preset tsan -j $(CTEST_JOBS) --no-tests=error -L tsan -R '^swd_'

# The hardware decoder proxy's decode thread, the platform session's worker with its error
# reports and the display thread giving pictures back, under ThreadSanitizer, as CI runs them
# (on top of tsan-swd's build).
tsan-hwdecode: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target player_hwdecode_proxy_test
	QV_REQUIRE_JUDGES=1 ctest --preset tsan -j $(CTEST_JOBS) --no-tests=error -L tsan \
	  -R '^player_hwdecode_proxy_test$$'

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target benchmarks
	scripts/run-benchmarks build/release

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

# What CI keeps of the fuzz build: clang configures the whole tree and compiles
# the targets whose sources carry per-file compiler flags, so a flag that only
# one compiler knows breaks CI rather than `make fuzz`.
fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_aacld_decode fuzz_vek_agc_process

# A two-party call on the public engine QRTCEngine through the loopback
# platform and conference services; pass flags with
# DEMO_ARGS="--duration 20 --loss 0.02". Each client records what it receives
# to build/demo/<name>.from<other>.mp4.
DEMO_ARGS ?=
DEMO_RECORD ?= build/demo
# After the call each recording plays through qvplay, with a PNG of every 25th picture here.
DEMO_PLAY ?= build/demo/playback
# Built without the tests, so a first `make demo` installs only the product's
# packages.
demo: deps-product
	cmake --preset default -DBUILD_TESTING=OFF
	cmake --build --preset default -j $(JOBS) --target qrtc_call mox_testpeer qrtc_platform_peer screen_share_extension qvplay
	build/default/tools/qrtc_call --record $(DEMO_RECORD) --play $(DEMO_PLAY) $(DEMO_ARGS)

demo-call: demo

# Two conference clients of the public Mox* API through the loopback
# conference service (same DEMO_ARGS form); each records what it receives to
# build/demo/<id>.from<other>.mp4.
demo-conference: deps-product
	cmake --preset default -DBUILD_TESTING=OFF
	cmake --build --preset default -j $(JOBS) --target mox_conference mox_testpeer qvplay
	build/default/tools/mox_conference --record $(DEMO_RECORD) --play $(DEMO_PLAY) $(DEMO_ARGS)

# The conference demo's 60 s runs at 10 % loss and against a hostile service,
# on the ASan/UBSan build: too long for `make test`.
SOAK_SECONDS ?= 60
soak: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS) --target mox_conference mox_testpeer
	scripts/conference-soak build/ci $(SOAK_SECONDS)

# Two transport stacks over UDP on 127.0.0.1 through an emulated path; pass
# flags with DEMO_ARGS="--capacity 1000 --loss 0.02 --delay 50 --duration 20".
demo-transport: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target qvrtc_loopback
	build/default/tools/qvrtc_loopback $(DEMO_ARGS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
