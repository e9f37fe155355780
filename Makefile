# The README's two commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
.PHONY: deps build run test build-asan test-asan bench clean install deb deploy-check

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/src/hopwarden -mode local -local-address http://127.0.0.1:8080 -logfile ""

test: build
	cd build/release && ctest --output-on-failure -j 8 --timeout 300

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
	cmake --preset asan-ubsan >/dev/null
	cmake --build build/asan -j $(JOBS)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 8 --timeout 600

bench: build
	bash scripts/install-deps --bench
	bash bench/run.sh
	bash bench/relay.sh

clean:
	rm -rf build
