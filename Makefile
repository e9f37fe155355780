# The README's two commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
# WERROR=ON turns compiler warnings into errors (CI does); off by default, so that a
# compiler other than the one CI uses can't stop a user's build.
WERROR ?= OFF
CONFIGURE = -DHOPWARDEN_WERROR=$(WERROR)
.PHONY: deps build run test lint build-clang test-clang build-asan test-asan build-tsan test-tsan build-fuzz fuzz fuzz-ci bench clean install deb deploy-check
PREFIX ?= /usr/local
DESTDIR ?=

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release $(CONFIGURE) >/dev/null
	cmake --build build/release -j $(JOBS)

# 255 is the proxy's exit status after Ctrl-C: a normal end here. The shell outlives
# the Ctrl-C (the proxy still gets it) so that it can say so.
RUN = ./build/release/src/hopwarden -mode local -local-address http://127.0.0.1:8080 -logfile ""
run: build
	@echo '$(RUN)'
	@trap 'true' INT; $(RUN); status=$$?; [ $$status -eq 0 ] || [ $$status -eq 255 ]

test: build
	cd build/release && ctest --output-on-failure -j 8 --timeout 300

# Source checks the compilers don't make: no co_await in a condition or an operand of ?:,
# no include that runs from a layer up to one above it.
lint:
	/usr/bin/python3 scripts/check-co-await src
	/usr/bin/python3 scripts/check-layers src

# The same suite built by clang (with the same standard library), in build/clang.
build-clang: deps
	bash scripts/install-deps --clang
	cmake --preset clang $(CONFIGURE) >/dev/null
	cmake --build build/clang -j $(JOBS)

test-clang: build-clang
	cd build/clang && ctest --output-on-failure -j 8 --timeout 300

# The release build, installed below $(DESTDIR)$(PREFIX) (units and /etc files included).
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# The Debian package, from the release build: build/release/hopwarden_<version>_<arch>.deb
deb: build
	cd build/release && cpack -G DEB

# The package on a fresh Debian 12 under systemd-nspawn: units up, serving, stopping, purged.
deploy-check: deb
	bash scripts/deploy-check

build-asan: deps
	cmake --preset asan-ubsan $(CONFIGURE) >/dev/null
	cmake --build build/asan -j $(JOBS)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 8 --timeout 600

build-tsan: deps
	cmake --preset tsan $(CONFIGURE) >/dev/null
	cmake --build build/tsan -j $(JOBS)

test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j 8 --timeout 600

# libFuzzer targets (clang, address and undefined-behaviour sanitizers) in build/fuzz.
build-fuzz: deps
	bash scripts/install-deps --fuzz
	cmake --preset fuzz $(CONFIGURE) >/dev/null
	cmake --build build/fuzz -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (default 10 minutes); CI runs each for 30 seconds.
FUZZ_SECONDS ?= 600
fuzz: build-fuzz
	bash tests/fuzz/run.sh $(FUZZ_SECONDS)

fuzz-ci: build-fuzz
	bash tests/fuzz/run.sh 30

bench: build
	bash scripts/install-deps --bench
	bash bench/run.sh
	bash bench/percore.sh
	bash bench/relay.sh

clean:
	rm -rf build
