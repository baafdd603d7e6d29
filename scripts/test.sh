#!/usr/bin/env bash
# Builds and runs the whole test suite in three configurations: release,
# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer; then,
# when clang is available, a release build with clang (both compilers must
# build the project) and a short bounded fuzz run with libFuzzer. Any failing
# test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 4)
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_config() {
    local name=$1
    shift
    local dir="build/${name}"
    echo "==== ${name}: configure"
    cmake -S . -B "${dir}" "${gen[@]}" "$@"
    echo "==== ${name}: build"
    cmake --build "${dir}" -j "${jobs}"
    echo "==== ${name}: test"
    ctest --test-dir "${dir}" -j "${jobs}" --output-on-failure --timeout 600
}

configs=${TAVO_TEST_CONFIGS:-"release asan tsan clang fuzz"}
for c in ${configs}; do
    case "$c" in
        release) run_config release -DCMAKE_BUILD_TYPE=Release ;;
        asan) run_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTAVO_SANITIZE=address,undefined" ;;
        tsan) run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_SANITIZE=thread ;;
        clang)
            if command -v clang++ >/dev/null 2>&1; then
                run_config clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
                    -DCMAKE_CXX_COMPILER=clang++
            else
                echo "==== clang: skipped (no clang++)"
            fi
            ;;
        fuzz)
            if command -v clang++ >/dev/null 2>&1 && [ -f fuzz/CMakeLists.txt ]; then
                echo "==== fuzz: configure"
                cmake -S . -B build/fuzz "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
                    -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_FUZZ=ON
                cmake --build build/fuzz -j "${jobs}" --target fuzz_targets
                bash fuzz/run.sh build/fuzz "${TAVO_FUZZ_SECONDS:-60}"
            else
                echo "==== fuzz: skipped (no clang++ or no fuzz targets)"
            fi
            ;;
        *) echo "unknown configuration: $c" >&2; exit 2 ;;
    esac
done
echo "==== all configurations passed"
