# The two commands of the README, and a few friends. All set-up lives in scripts/.
BUILD     ?= build
JOBS      ?= $(shell nproc)
SETTINGS  ?=
CMAKE_ARGS ?=
WIN_BUILD ?= build-windows
WIN_TREE  ?= $(WIN_BUILD)-tree

# Extra CMake arguments that set-up steps publish (for example where the recogniser was built).
SETUP_ENV := scripts/setup-env.sh

# Compiled objects are kept in the machine's cache with ccache (installed by set-up), shared by every
# clone and build folder: paths under the clone count from its root, so a fresh clone of the same
# sources compiles almost nothing. Evaluated when a recipe runs, after set-up has installed it.
export CCACHE_DIR ?= /var/cache/quibbet/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
LAUNCHER = $$(command -v ccache >/dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all setup configure build run run-engine autostart package windows-package test check-locks windows test-asan test-tsan fuzz build-asan build-tsan build-fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIBBET_WINDOWS_BUILD=$(abspath $(WIN_BUILD)) \
	   $$(bash $(SETUP_ENV)) $(LAUNCHER) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The desktop shell, which starts the engine (settings: ~/.config/quibbet/settings.json).
run: build
	@exec ./$(BUILD)/quibbet

# The bare engine, JSON lines in and out, for shell writers.
run-engine: build
	@exec ./$(BUILD)/quibbet-engine $(if $(SETTINGS),'$(SETTINGS)')

# Starts the shell at every login to this desktop (an XDG autostart entry that runs this build).
autostart: build
	@bash scripts/autostart.sh "$(BUILD)/quibbet"

# The Debian 12 package of this build, $(BUILD)/quibbet_VERSION_amd64.deb (scripts/package/deb.sh),
# checked by lintian: errors stop here, warnings are shown.
package: build
	@deb=$$(bash scripts/package/deb.sh $(BUILD) $(BUILD)) && lintian --fail-on error "$$deb" && echo "$$deb"

# Everything: the checks, the Linux tests, the wine tests, the sanitizer tests and the fuzzers. The
# Linux tests spend most of their time waiting (speech played in real time, compositors, wine), so the
# lock check, the Windows build and the sanitizer and fuzzer builds run beside them at the lowest
# priority (scripts/run-tests.sh); the wine tests start once the Windows folder is made.
test: build
	@bash scripts/check-names.sh
	@MAKE="$(MAKE)" bash scripts/run-tests.sh $(BUILD) $(JOBS)

# The shell and engine for 64-bit Windows (mingw-w64), compiled in $(WIN_TREE)/. $(WIN_BUILD)/ then
# gets what a user runs and nothing else: quibbet.exe, quibbet-engine.exe with every DLL and data file
# it needs (CMake's install rules name them; the folder is made anew each time, so nothing stale stays
# in it). The libraries for Windows are built once into the machine's cache. CMake keeps what pkg-config found: a library rebuilt
# into another cache folder starts a fresh configure.
windows: setup
	@args=$$(bash scripts/windows/setup.sh) && mkdir -p $(WIN_TREE) && \
	 { [ "$$args" = "$$(cat $(WIN_TREE)/libraries.txt 2>/dev/null)" ] || rm -f $(WIN_TREE)/CMakeCache.txt; } && \
	 echo "$$args" > $(WIN_TREE)/libraries.txt && \
	 PKG_CONFIG_LIBDIR=/nonexistent cmake -S . -B $(WIN_TREE) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	   -DCMAKE_BUILD_TYPE=Release -DQUIBBET_TESTS=OFF -DQUIBBET_BENCH=OFF $$args $(LAUNCHER) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(WIN_TREE) -j $(JOBS) --target quibbet-engine quibbet
	@rm -rf $(WIN_BUILD).new && \
	 cmake --install $(WIN_TREE) --prefix $(abspath $(WIN_BUILD)).new --component windows-folder >/dev/null && \
	 rm -rf $(WIN_BUILD) && mv $(WIN_BUILD).new $(WIN_BUILD)

# The Windows downloads, both reproducible: $(WIN_BUILD)/ as $(BUILD)/quibbet-VERSION-windows-x86_64.zip
# and as the installer $(BUILD)/quibbet-VERSION-windows-x86_64-setup.exe (NSIS).
windows-package: windows
	@bash scripts/package/windows-zip.sh $(WIN_BUILD) $(BUILD)
	@bash scripts/package/windows-installer.sh $(WIN_BUILD) $(BUILD)

# The engine's lock rules (thread-safety annotations) checked by clang, as errors: a parse of each of
# its files with the include paths of the build's compile database, no second build.
check-locks: build
	@bash scripts/check-thread-safety.sh $(BUILD) $(JOBS)

# The unit and engine tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: build-asan
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS) -L sanitize --timeout 600

# The test programs that run several threads again under ThreadSanitizer (only those are built).
test-tsan: build-tsan
	@cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -L threads --timeout 600

# Every libFuzzer target for a short fixed time (clang, its own build folder); a crash, a hang
# or a failed check stops the run and leaves the input in $(BUILD)-fuzz/artifacts/.
FUZZ_SECONDS ?= 20
fuzz: build-fuzz
	@bash fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The builds of the three above, each in its own folder.
build-asan: setup
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIBBET_ASAN=ON -DQUIBBET_BENCH=OFF $$(bash $(SETUP_ENV)) $(LAUNCHER) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS) --target quibbet_sanitized_tests

build-tsan: setup
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIBBET_TSAN=ON -DQUIBBET_BENCH=OFF $$(bash $(SETUP_ENV)) $(LAUNCHER) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target quibbet_threaded_tests

build-fuzz: setup
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUIBBET_FUZZ=ON -DQUIBBET_TESTS=OFF -DQUIBBET_BENCH=OFF $$(bash $(SETUP_ENV)) $(LAUNCHER) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target quibbet_fuzzers

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target quibbet_benches
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-static $(WIN_BUILD) $(WIN_TREE)
