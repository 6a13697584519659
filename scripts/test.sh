#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test through CTest.
#   ./scripts/test.sh           the default sanitizer build and every test
#   ./scripts/test.sh --tsan    also a ThreadSanitizer build running the tests labelled "tsan"
#   ./scripts/test.sh --fuzz    also builds the fuzz targets with clang and libFuzzer (build-fuzz/) and
#                               runs each for a short smoke time (scripts/fuzz.sh)
#   ./scripts/test.sh --fuzz-check  also builds the fuzz targets with clang and runs each once over its
#                               seed corpus: what CI runs, so that code clang cannot compile fails there
#   ./scripts/test.sh --bench   also builds the benchmarks (bench/), as CI does, so that they keep compiling
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tsan=0
fuzz=0
fuzz_check=0
bench=OFF
for arg in "$@"; do
  case "$arg" in
    --tsan) tsan=1 ;;
    --fuzz) fuzz=1 ;;
    --fuzz-check) fuzz_check=1 ;;
    --bench) bench=ON ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

jobs=$(nproc)
# Line tables are all a sanitizer's report needs (function, file and line of every frame); full debug
# information took about a seventh of the compile time.
debug_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

# The fuzz build is the only one made with clang: code that g++ takes and clang does not shows there.
build_fuzz_targets() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHELIX_FUZZ=ON "${debug_flags[@]}"
  # The fuzz targets and what they link; the test programs are built and run by the default build.
  mapfile -t fuzz_targets < <(cut -f1 build-fuzz/fuzz-targets.txt)
  cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
}

# The benchmarks run no test; left out, they take about a twentieth off the build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHELIX_SANITIZE=address -DHELIX_BUILD_BENCH="$bench" \
  "${debug_flags[@]}"
cmake --build build -j "$jobs"
if ((fuzz_check)); then
  # Before the tests, so that CTest's summary stays the run's last word.
  build_fuzz_targets
  ./scripts/fuzz.sh --seeds
fi
# Four cases per core: most of them wait (for faked devices, time-outs, child processes) rather than compute.
# At most 16: on 8 cores 32 at once took as long as 16 and only loaded the machine more.
tests_at_once=$((4 * jobs))
if ((tests_at_once > 16)); then tests_at_once=16; fi
(cd build && ctest --output-on-failure -j "$tests_at_once" --timeout 600)

if ((tsan)); then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHELIX_SANITIZE=thread "${debug_flags[@]}"
  cmake --build build-tsan -j "$jobs"
  (cd build-tsan && TSAN_OPTIONS="suppressions='$root/scripts/tsan.supp' ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure -j "$jobs" --timeout 600 -L tsan)
fi

if ((fuzz)); then
  build_fuzz_targets
  ./scripts/fuzz.sh -t "${FUZZ_SECONDS:-20}"
fi
