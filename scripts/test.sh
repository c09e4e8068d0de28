#!/usr/bin/env bash
# Checks the layout of the C++ files, builds Kelvark with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
# Every tracked C++ file must be laid out as .clang-format says.
git -C "$root" ls-files -z '*.cpp' '*.h' |
    (cd "$root" && xargs -0 clang-format --dry-run --Werror)
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELVARK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
