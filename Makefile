# Entry points for developers and CI. Each target installs what it needs first.
#   make demo      the program against a local stand-in service: sign in, restart, still signed in
#   make run       build the release preset and start the program
#   make package   build the release preset's Debian package into build/
#   make test      build the release, debug and windows presets, and run every test (what CI runs)
#   make windows   cross-build the Windows program and its installers (NSIS setup, MSI)
#   make sanitize  unit and app tests under AddressSanitizer+UBSan, then ThreadSanitizer
#   make fuzz      build the fuzzers with clang and run each for FUZZ_SECONDS, from the
#                  committed seeds in fuzz/corpus/<name> (read only; new units go to build/)
#   make format    clang-format our C++ files in place
#   make clean     remove build/

JOBS ?= 2
FUZZ_SECONDS ?= 60
# The file-writing fuzzers make a scratch folder per run: on tmpfs they run many times faster.
FUZZ_TMPDIR ?= $(firstword $(wildcard /dev/shm) /tmp)
FUZZERS := settings_fuzz cookies_fuzz feed_fuzz minisign_fuzz zip_fuzz chrome_action_fuzz download_name_fuzz
FORMAT_DIRS := $(wildcard src shell tray-core ostrum-core tests fuzz bench tools)

.PHONY: all build release windows windows-build demo run package test sanitize asan tsan fuzz format format-check clean deps

all: build

deps:
	JOBS=$(JOBS) scripts/install-deps

build: deps
	cmake --preset debug
	cmake --build --preset debug --parallel $(JOBS)

demo:
	scripts/demo

run: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS) --target veltro-tessera
	build/release/src/veltro-tessera

package: deps
	JOBS=$(JOBS) scripts/package

# The optimised build warns where the debug build does not: CI builds it too.
release: deps
	cmake --preset release
	cmake --build --preset release --parallel $(JOBS)

# The Windows build: the libraries it needs are cross-built once into
# build/windows-deps by scripts/install-deps (make deps).
windows-build: deps
	cmake --preset windows
	cmake --build --preset windows --parallel $(JOBS)

windows: windows-build
	cmake --build --preset windows --target windows-installers

# The Windows tests run under Wine first; the Linux ctest's summary is the last
# thing printed. make fails when either run failed.
test: release build windows-build
	@status=0; ctest --preset windows || status=$$?; ctest --preset debug || status=$$?; exit $$status

sanitize: asan tsan

asan tsan: deps
	cmake --preset $@
	cmake --build --preset $@ --parallel $(JOBS)
	ctest --preset $@

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --parallel $(JOBS)
	@set -e; for f in $(FUZZERS); do \
	  bin=build/fuzz/fuzz/$$f; \
	  if [ ! -x $$bin ]; then echo "fuzz: $$f not built (no source yet), skipped"; continue; fi; \
	  mkdir -p build/fuzz-corpus/$$f build/fuzz-artifacts; \
	  seeds=; if [ -d fuzz/corpus/$$f ]; then seeds=fuzz/corpus/$$f; fi; \
	  echo "fuzz: $$f for $(FUZZ_SECONDS) s"; \
	  TMPDIR=$(FUZZ_TMPDIR) $$bin build/fuzz-corpus/$$f $$seeds -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -artifact_prefix=build/fuzz-artifacts/$$f- -print_final_stats=1; \
	done

format:
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/node_modules/*' -print0 \
	  | xargs -0 -r clang-format -i

format-check:
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' \) -not -path '*/node_modules/*' -print0 \
	  | xargs -0 -r clang-format --dry-run -Werror

clean:
	rm -rf build
