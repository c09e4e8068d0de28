#!/usr/bin/env bash
# Checks the layout of the C++ files, builds Kelvark with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test; the
# package test (the .deb installed into a fresh Debian root) skips itself where
# it cannot run: not root, no debootstrap, no reachable Debian mirror.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
# Every C++ file must be laid out as .clang-format says: the tracked ones in a
# git checkout, else (a release tarball) every one in the tree but build output.
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h'
else
    find . \( -path './build*' -o -path './fuzz-build*' -o -path './.*' \) -prune -o \
        -type f \( -name '*.cpp' -o -name '*.h' \) -print0
fi | xargs -0 -r clang-format --dry-run --Werror
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELVARK_SANITIZE=ON -DKELVARK_WERROR=ON \
    >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)"
