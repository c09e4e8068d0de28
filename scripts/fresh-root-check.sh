#!/usr/bin/env bash
# Checks the README's set-up on a fresh Debian 12: a minimal root made by
# debootstrap from the mirror in apt's sources (kept as a tarball in the cache
# and never changed), unpacked anew, a commit of this repository's main branch
# cloned into it, then inside it `scripts/test.sh` in full and `scripts/run.sh`
# offscreen until its window is up and listening (then ended with SIGTERM).
#
# Usage: fresh-root-check.sh [--run-only] [--keep] [COMMIT]
#   COMMIT      what to check out after cloning main (default: main's tip)
#   --run-only  leave out scripts/test.sh: only run.sh's build and start
#   --keep      keep the root afterwards (its path is printed)
# Needs root. KELVARK_ROOT_CACHE names the cache (default /var/cache/kelvark-test),
# shared with the package test, which also only ever unpacks copies of the root.
set -euo pipefail

suite=bookworm
run_only=0
keep=0
commit=main
for arg in "$@"; do
    case "$arg" in
    --run-only) run_only=1 ;;
    --keep) keep=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) commit=$arg ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "a chroot needs root" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVARK_ROOT_CACHE:-/var/cache/kelvark-test}
tarball="$cache/debian-$suite-minbase.tar"
mkdir -p "$cache"

elapsed() { echo "== $1: $((SECONDS - $2)) s"; }

# The minimal root, made once; the lock keeps a parallel run from making it too.
exec 9>"$cache/lock"
flock 9
if [ ! -f "$tarball" ]; then
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
        awk -v suite="$suite" '$2 == suite { print $1; exit }')
    [ -n "$mirror" ] || { echo "no Debian $suite mirror in apt's sources" >&2; exit 1; }
    started=$SECONDS
    made=$(mktemp -d "$cache/debootstrap-XXXXXX")
    debootstrap --variant=minbase "$suite" "$made" "$mirror" >"$cache/debootstrap.log"
    tar -C "$made" -cpf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    rm -rf --one-file-system "$made"
    elapsed debootstrap "$started"
fi
flock -u 9

root=$(mktemp -d "$cache/fresh-root-XXXXXX")
mounts=()
kelvark_pid=""
cleanup() {
    if [ -n "$kelvark_pid" ] && kill -0 "$kelvark_pid" 2>/dev/null; then
        kill -- "-$kelvark_pid"
        wait "$kelvark_pid" || true
    fi
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" || umount --lazy "${mounts[i]}"
    done
    mounts=()
    if [ "$keep" -eq 1 ]; then
        echo "the root stays in $root"
    elif ! grep -qF " $root/" /proc/self/mountinfo; then
        # Never remove through a file system still mounted in the root.
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

started=$SECONDS
tar -C "$root" -xpf "$tarball"
elapsed "unpacking the root" "$started"
# What the installer of a machine writes and debootstrap leaves out.
cp /etc/resolv.conf "$root/etc/resolv.conf"
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$root/etc/hosts"

git clone -q --branch main "$repo" "$root/root/kelvark"
git -C "$root/root/kelvark" checkout -q --detach "$commit"
echo "== checking $(git -C "$root/root/kelvark" log -1 --format='%h %s')"

# Each mount private, so that nothing mounted below it shows on the host.
mount_in_root() {
    local target="$root$1"
    shift
    mount "$@" "$target"
    mounts+=("$target")
    mount --make-private "$target"
}
mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs

in_root() {
    chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 TERM=dumb "$@"
}

if [ "$run_only" -eq 0 ]; then
    started=$SECONDS
    in_root sh -c 'cd /root/kelvark && scripts/test.sh'
    elapsed "scripts/test.sh" "$started"
fi

# The window listens from the start when the stored settings keep it connected.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$root/root/.config/Torvelin"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]\r\n"LocalPort"="%s"\r\n"RemoteHost"="127.0.0.1"\r\n"RemotePort"="%s"\r\n"AutoReConnect"="1"\r\n' \
    "$port" "$port" >"$root/root/.config/Torvelin/Kelvark.reg"
started=$SECONDS
# A session of its own, so that ending it ends the build too when that fails.
setsid chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb \
    QT_QPA_PLATFORM=offscreen sh -c 'cd /root/kelvark && exec scripts/run.sh' &
kelvark_pid=$!
until ss -Hltn "sport = :$port" | grep -q .; do
    kill -0 "$kelvark_pid" 2>/dev/null || { echo "scripts/run.sh ended before its window was up" >&2; exit 1; }
    sleep 1
done
elapsed "scripts/run.sh until the window listens" "$started"
kill "$kelvark_pid"
status=0
wait "$kelvark_pid" || status=$?
kelvark_pid=""
[ "$status" -eq 0 ] || { echo "kelvark ended with status $status after SIGTERM" >&2; exit 1; }
echo "== the fresh root passed"
