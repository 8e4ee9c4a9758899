# Top-level entry points. `make test` and `make demo` do all the set-up a
# fresh Debian machine needs.
.PHONY: all deps deps-bench deps-windows configure build test sanitize sanitize-asan sanitize-tsan demo install bench clean fuzz package windows windows-configure windows-package windows-bench

JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
BUILD    ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PACKAGES := cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev \
            clang libclang-rt-14-dev libcli11-dev nlohmann-json3-dev \
            pybind11-dev python3-dev python3-pytest tshark help2man \
            libtomlplusplus-dev libsqlite3-dev libmosquitto-dev mosquitto libcpp-httplib-dev \
            libpqxx-dev postgresql \
            ser2net socat chromium
# Needed only by the Windows build (`make windows`): the mingw-w64 cross
# compiler, wine to run the programs, the GoogleTest sources to build them
# for Windows, NSIS for the installer and zip for the package.
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 googletest nsis zip unzip
# Needed only by the benchmarks (`make bench`); without them the build skips
# the benchmarks.
BENCH_PACKAGES := libbenchmark-dev libmodbus-dev

# Installs the Debian packages of $(1) that are missing (as root), or prints
# the one command that would.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "Installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages. Install them with:"; \
	    echo "  sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-windows: deps
	$(call install_missing,$(WINDOWS_PACKAGES))

deps-bench: deps
	$(call install_missing,$(BENCH_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DRDR_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

sanitize: sanitize-asan sanitize-tsan

sanitize-asan: deps
	CC=clang CXX=clang++ cmake -S . -B build-asan $(GENERATOR) -DRDR_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DRDR_BUILD_BENCH=OFF -DRDR_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

sanitize-tsan: deps
	CC=clang CXX=clang++ cmake -S . -B build-tsan $(GENERATOR) -DRDR_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DRDR_BUILD_BENCH=OFF -DRDR_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

demo: build
	$(BUILD)/tools/rdrctl demo
	@if [ -x $(BUILD)/agent/rdragent ]; then packaging/agent_demo.sh $(BUILD); fi

# The benchmark packages are installed first, and the build is configured
# again so that it finds them.
bench: deps-bench
	cmake -S . -B $(BUILD) $(GENERATOR) -DRDR_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# libFuzzer harnesses of fuzz/ under ASan+UBSan, each run for FUZZ_TIME
# seconds from its stored inputs; new inputs go to build-fuzz/corpus/<harness>
# and crashes to build-fuzz/crash-*.
FUZZ_TIME ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DRDR_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDR_BUILD_TESTS=OFF -DRDR_BUILD_BENCH=OFF \
	  -DRDR_BUILD_TOOLS=OFF -DRDR_BUILD_FUZZ=ON -DRDR_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzz_records fuzz_encoders fuzz_texts fuzz_hand_scanner fuzz_finger_scanner fuzz_finger_user
	@for h in fuzz_records fuzz_encoders fuzz_texts fuzz_hand_scanner fuzz_finger_scanner fuzz_finger_user; do \
	  mkdir -p build-fuzz/corpus/$$h && \
	  echo "== $$h for $(FUZZ_TIME) s" && \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  build-fuzz/fuzz/$$h -max_total_time=$(FUZZ_TIME) -max_len=8500 -timeout=10 \
	    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
	    build-fuzz/corpus/$$h fuzz/corpus/$$h || exit 1; \
	done

install: build
	cmake --install $(BUILD)

# Debian packages (runtime, development files, tools, Python module, site agent) in
# build-package, unpacked into a scratch root and tried out from there.
package: deps
	packaging/make_packages.sh $(CURDIR) $(CURDIR)/build-package $(JOBS)

# Windows: the library, the tools, the examples and the test suite
# cross-built with mingw-w64 in build-windows, and the suite run under wine.
# Serial and modem tests reach a COM port that tests/win32/run_wine_tests.sh
# maps to a pseudo-terminal served by the Linux build of the simulator (so
# the Linux build comes first).
WINDOWS_BUILD ?= build-windows
windows-configure: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DRDR_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DRDR_BUILD_BENCH=OFF -DRDR_BUILD_PYTHON=OFF

windows: windows-configure build
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	tests/win32/run_wine_tests.sh $(CURDIR) $(WINDOWS_BUILD) $(JOBS)

# The sanity ratio of the Windows build: status transactions per second
# over loopback TCP under wine beside the Linux build (not a test).
windows-bench: windows-configure build
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target status_rate
	tests/win32/status_rate.sh $(CURDIR) $(WINDOWS_BUILD)

# The Windows zip and installer (CPack ZIP and NSIS) from a shared build in
# build-windows-package, then tried out: a host program built against the
# unpacked zip talks to the simulator under wine over TCP and a COM port.
WINDOWS_PACKAGE_BUILD ?= build-windows-package
windows-package: deps-windows build
	cmake -S . -B $(WINDOWS_PACKAGE_BUILD) $(GENERATOR) -DRDR_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DBUILD_SHARED_LIBS=ON \
	  -DRDR_BUILD_TESTS=OFF -DRDR_BUILD_BENCH=OFF -DRDR_BUILD_PYTHON=OFF
	cmake --build $(WINDOWS_PACKAGE_BUILD) -j $(JOBS)
	cd $(WINDOWS_PACKAGE_BUILD) && cpack
	tests/win32/check_package.sh $(CURDIR) $(WINDOWS_PACKAGE_BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-package $(WINDOWS_BUILD) $(WINDOWS_PACKAGE_BUILD)
