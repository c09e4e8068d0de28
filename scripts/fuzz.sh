#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz, with clang) and runs each for the given
# number of seconds on its seed corpus from tests/data/.
# Usage: fuzz.sh [seconds]   (default 60)
# Findings are written to $KELVARK_FUZZ_BUILD/findings/<target>/; new corpus
# entries to $KELVARK_FUZZ_BUILD/corpus/<target>/ (the seeds stay untouched).
# Exits with 77 (skipped) where clang or its libFuzzer runtime is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${KELVARK_FUZZ_BUILD:-$root/build-fuzz}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
    ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "skipped: clang++ with libFuzzer is not installed (packages clang, libclang-rt-14-dev)"
    exit 77
fi

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARK_WERROR=ON >/dev/null
cmake --build "$build" -j2

export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
failed=()
while read -r name corpus; do
    [ -n "$name" ] || continue
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    echo "== $name: ${seconds}s on tests/data/$corpus"
    "$build/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name/" \
        "$build/corpus/$name" "$root/tests/data/$corpus" || failed+=("$name")
done <"$build/fuzzers.txt"

# A finding is kept in the log too: a clean clone's build folder goes with it.
for name in "${failed[@]}"; do
    for finding in "$build/findings/$name"/*; do
        if [ -f "$finding" ]; then
            echo "finding $finding, base64: $(base64 -w0 "$finding")" >&2
        fi
    done
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "Findings in: ${failed[*]}" >&2
    exit 1
fi
