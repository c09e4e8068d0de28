#!/usr/bin/python3
"""Builds the Debian package from the source tree, checks it with lintian and
that packing the same build again gives the same bytes, installs it with apt-get
into a fresh Debian 12 root (debootstrap, chroot), runs kelvark --version and a
short relay without a window through it, and removes it again.

Needs root and debootstrap, and reaches Debian's mirror for the root and the
package's dependencies; skipped (77) where it cannot run. The root made by
debootstrap is kept as a tarball in the cache (default /var/cache/kelvark-test,
or KELVARK_ROOT_CACHE) and only ever unpacked into copies, so it stays pristine.

Usage: package_test.py --source DIR --work DIR [--cache DIR]
"""

import argparse
import fcntl
import filecmp
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from kelvark_harness import (LOOPBACK, EchoServer, free_port, listening_ports,  # noqa: E402
                             wait_until)

SKIP = 77
SUITE = "bookworm"


def step(what, args, **kwargs):
    print("+", " ".join(args), flush=True)
    result = subprocess.run(args, **kwargs)
    if result.returncode != 0:
        raise SystemExit(f"{what} failed with status {result.returncode}")
    return result


def build_package(source, work):
    build = os.path.join(work, "build")
    environment = dict(os.environ)
    if shutil.which("ccache"):
        environment.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    # A packager's build: Release, without the tests and without -Werror.
    step("configuring", ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                         "-DKELVARK_TESTS=OFF"], env=environment, stdout=subprocess.DEVNULL)
    for old in glob.glob(os.path.join(build, "kelvark_*.deb")):
        os.remove(old)
    step("building the package", ["cmake", "--build", build, "-j2", "--target", "package"],
         env=environment, stdout=subprocess.DEVNULL)
    debs = glob.glob(os.path.join(build, "kelvark_*_amd64.deb"))
    if len(debs) != 1:
        raise SystemExit(f"expected one kelvark_<version>_amd64.deb, found {debs}")
    return debs[0]


def check_packed_alike(deb, work):
    """Packing the same build again must give the same bytes."""
    first = os.path.join(work, "first.deb")
    shutil.copy2(deb, first)
    environment = {name: value for name, value in os.environ.items()
                   if name != "SOURCE_DATE_EPOCH"}
    step("packing again", ["cpack", "-G", "DEB"], cwd=os.path.dirname(deb), env=environment,
         stdout=subprocess.DEVNULL)
    if not filecmp.cmp(first, deb, shallow=False):
        raise SystemExit(f"packing the same build twice gave different packages: {first}, {deb}")
    os.remove(first)


def check_lintian(deb):
    if not shutil.which("lintian"):
        raise SystemExit("lintian is missing: scripts/install-deps.sh test installs it")
    result = subprocess.run(["lintian", "-EvIL", "+pedantic", "--fail-on", "error,warning",
                             deb], capture_output=True, text=True)
    print(result.stdout, result.stderr, flush=True)
    if result.returncode != 0:
        raise SystemExit(f"lintian found errors or warnings (status {result.returncode})")


def check_contents(deb):
    listing = step("listing", ["dpkg-deb", "--contents", deb], capture_output=True,
                   text=True).stdout
    for path in ("./usr/bin/kelvark", "./usr/share/applications/kelvark.desktop",
                 "./usr/share/icons/hicolor/256x256/apps/kelvark.png",
                 "./usr/share/man/man1/kelvark.1.gz", "./usr/share/man/de/man1/kelvark.1.gz",
                 "./usr/share/doc/kelvark/copyright", "./usr/share/doc/kelvark/changelog.gz",
                 "./usr/share/metainfo/org.torvelin.kelvark.metainfo.xml"):
        if path not in listing:
            raise SystemExit(f"{path} is missing from the package:\n{listing}")
    depends = step("reading Depends", ["dpkg-deb", "--field", deb, "Depends"],
                   capture_output=True, text=True).stdout
    # Computed from the binary, plus the platform plugins the window loads.
    for package in ("libqt6core6", "libqt6network6", "libqt6widgets6", "libc6",
                    "qt6-qpa-plugins"):
        if package not in depends:
            raise SystemExit(f"Depends lacks {package}: {depends}")


def debian_mirror():
    """The mirror this machine's apt takes the suite's main archive from."""
    entries = []
    for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
        with open(path, encoding="utf-8") as f:
            entries += [dict(line.split(":", 1) for line in stanza.splitlines()
                             if ":" in line and not line.startswith("#"))
                        for stanza in f.read().split("\n\n")]
    for entry in entries:
        uris, suites = entry.get("URIs", "").split(), entry.get("Suites", "").split()
        if entry.get("Types", "").strip() == "deb" and SUITE in suites and "main" in \
                entry.get("Components", ""):
            return uris[0] if uris else None
    for path in ["/etc/apt/sources.list", *glob.glob("/etc/apt/sources.list.d/*.list")]:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    words = line.split()
                    if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE:
                        return words[1]
    return None


def reachable(mirror):
    try:
        with urllib.request.urlopen(f"{mirror}/dists/{SUITE}/Release", timeout=30):
            return True
    except OSError:
        return False


def fresh_root(work, cache, mirror):
    """A copy of a minimal Debian root. The first one made is kept as a tarball
    in the cache, under a lock that scripts/fresh-root-check.sh takes too."""
    os.makedirs(cache, exist_ok=True)
    tarball = os.path.join(cache, f"debian-{SUITE}-minbase.tar")
    root = tempfile.mkdtemp(prefix="root-", dir=work)
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(tarball):
            made = tempfile.mkdtemp(prefix="debootstrap-", dir=cache)
            step("debootstrap", ["debootstrap", "--variant=minbase", SUITE, made, mirror],
                 stdout=subprocess.DEVNULL)
            step("keeping the root", ["tar", "-C", made, "-cpf", tarball + ".part", "."])
            os.replace(tarball + ".part", tarball)
            shutil.rmtree(made)
    step("unpacking the root", ["tar", "-C", root, "-xpf", tarball])
    return root


def in_root(root, command):
    return ["chroot", root, "env", "-i", "HOME=/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "DEBIAN_FRONTEND=noninteractive", *command]


def relay_through(root):
    """A short relay through the installed program, without a window."""
    echo = EchoServer()
    port = free_port()
    process = subprocess.Popen(
        in_root(root, ["kelvark", "--no-window", "--local-port", str(port), "--remote",
                       f"{LOOPBACK}:{echo.port}", "--log", "/tmp/relay.rtf"]),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    log = os.path.join(root, "tmp", "relay.rtf")
    problem = None
    try:
        wait_until(lambda: process.poll() is not None or port in listening_ports(),
                   what="the installed kelvark to listen")
        if process.poll() is not None:
            raise AssertionError("kelvark ended at start")
        sent = b"HELO package\r\n"
        with socket.create_connection((LOOPBACK, port), timeout=30) as client:
            client.sendall(sent)
            got = b""
            while len(got) < len(sent):
                data = client.recv(100)
                if not data:
                    break
                got += data
        if got != sent:
            raise AssertionError(f"relayed {got!r}")

        def closed():
            with open(log, "rb") as f:
                return b"Verbindung getrennt" in f.read()
        wait_until(closed, what="the log's closing line")
    except (AssertionError, OSError) as failure:
        problem = failure
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
        echo.close()
    if problem or process.returncode != 0 or b" C>S HELO package\\r\\n" not in out:
        raise SystemExit(f"the relay failed: {problem}; status {process.returncode}\n"
                         f"printed: {out!r}\nstandard error: {err.decode()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cache", default=os.environ.get("KELVARK_ROOT_CACHE",
                                                          "/var/cache/kelvark-test"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: installing into a Debian root needs root")
        return SKIP
    if not shutil.which("debootstrap") or not shutil.which("chroot"):
        print("skipped: debootstrap is not installed")
        return SKIP
    mirror = debian_mirror()
    if not mirror or not reachable(mirror):
        print(f"skipped: no reachable Debian {SUITE} mirror in apt's sources")
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    deb = build_package(os.path.abspath(args.source), args.work)
    check_contents(deb)
    check_lintian(deb)
    check_packed_alike(deb, args.work)

    root = fresh_root(args.work, args.cache, mirror)
    proc = os.path.join(root, "proc")
    mounted = subprocess.run(["mount", "-t", "proc", "proc", proc]).returncode == 0
    try:
        shutil.copy2("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
        shutil.copy2(deb, os.path.join(root, "tmp"))
        name = os.path.basename(deb)
        step("apt-get update", in_root(root, ["apt-get", "update", "-qq"]))
        step("installing", in_root(root, ["sh", "-c", f"cd /tmp && apt-get install -y -qq "
                                                      f"--no-install-recommends ./{name}"]),
             stdout=subprocess.DEVNULL)
        version = step("kelvark --version", in_root(root, ["kelvark", "--version"]),
                       capture_output=True, text=True).stdout
        if not version.startswith("Kelvark "):
            raise SystemExit(f"kelvark --version printed {version!r}")
        if not os.path.exists(os.path.join(root, "usr/share/man/man1/kelvark.1.gz")):
            raise SystemExit("the manual page is not installed")
        relay_through(root)
        step("removing", in_root(root, ["apt-get", "purge", "-y", "-qq", "kelvark"]),
             stdout=subprocess.DEVNULL)
        for path in ("usr/bin/kelvark", "usr/share/man/man1/kelvark.1.gz",
                     "usr/share/applications/kelvark.desktop"):
            if os.path.exists(os.path.join(root, path)):
                raise SystemExit(f"/{path} is left after removing the package")
    finally:
        if mounted:
            subprocess.run(["umount", proc])
        # Never remove through a file system still mounted in the root.
        if not os.path.ismount(proc):
            shutil.rmtree(root, ignore_errors=True)
    print("the package installs, runs and goes again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
