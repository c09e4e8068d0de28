#!/usr/bin/env bash
# Installs what Kelvark needs from Debian's packages, only what is missing.
# Usage: install-deps.sh [build|test|bench]   (test and bench add the tools they drive)
set -euo pipefail

packages=(cmake g++ make qt6-base-dev qt6-translations-l10n libgl-dev libssl-dev fonts-dejavu-core)
if [ "${1:-build}" = test ]; then
    packages+=(git clang clang-format libclang-rt-14-dev python3 python3-aiosmtpd socat swaks curl
               openssl unrtf valgrind appstream dpkg-dev file lintian debootstrap)
fi
[ "${1:-build}" != bench ] || packages+=(python3 socat openssl redis-server redis-tools linux-perf)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
