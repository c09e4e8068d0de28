#!/usr/bin/env bash
# Builds Kelvark, runs it under Xvfb with real HTTP traffic through it on
# loopback and saves the window as docs/screenshot.png.
# KELVARK_BUILD_DIR picks an existing build folder (default: build, release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --inside ]; then
    build=${KELVARK_BUILD_DIR:-$root/build}
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARK_TESTS=OFF >/dev/null
    cmake --build "$build" --target kelvark -j2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # A copy of the program in a folder of its own, so the log lands there.
    cp "$build/app/kelvark" "$work/"
    xvfb-run -a -s "-screen 0 750x500x24" "$0" --inside "$work"
    exit 0
fi

work=$2
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() { # wait_for SECONDS COMMAND...: retries the command until it succeeds
    local deadline=$((SECONDS + $1))
    shift
    until "$@" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "timed out: $*" >&2; return 1; }
        sleep 0.1
    done
}

web_port=$(free_port)
local_port=$(free_port)
mkdir -p "$work/site" "$work/config/Torvelin"
printf 'Hallo aus dem Testserver!\n' >"$work/site/hello.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$web_port" >/dev/null 2>&1 &
web_pid=$!

cat >"$work/config/Torvelin/Kelvark.reg" <<REG
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]
"RemoteHost"="127.0.0.1"
"LocalPort"="$local_port - HTTP"
"RemotePort"="$web_port - HTTP"
"AutoReConnect"="1"
"REGKEY_LEFT"="0"
"REGKEY_TOP"="0"
"REGKEY_WIDTH"="11250"
"REGKEY_HEIGHT"="7500"
REG

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data ASAN_OPTIONS=detect_leaks=0
"$work/kelvark" &
app_pid=$!
trap 'kill $app_pid $web_pid 2>/dev/null || true' EXIT

wait_for 20 curl -s -o /dev/null "http://127.0.0.1:$web_port/hello.txt"
# Waits for the listener without connecting: a probe connection would be logged.
listening() { ss -Hltn "sport = :$local_port" | grep -q .; }
wait_for 20 listening
# One request for the configured host, one that the host filter refuses.
curl -s -H "Host: 127.0.0.1" -H "User-Agent: curl" "http://127.0.0.1:$local_port/hello.txt" >/dev/null
curl -s -H "Host: example.org" "http://127.0.0.1:$local_port/hello.txt" >/dev/null || true
wait_for 20 grep -q "example.org" "$work/Log.rtf"
# Let the window paint the last entry.
sleep 1
import -window root "$root/docs/screenshot.png"
kill -TERM $app_pid
wait $app_pid || true
echo "saved $root/docs/screenshot.png"
