#!/bin/sh
# Runs a test with host names resolved from /etc/hosts only, so that a test that
# asks for a name that cannot be resolved (under .invalid) sends no query to any
# name server. Needs a private mount namespace (root, or user namespaces);
# where none can be had, the test runs with KELVARK_DNS_ISOLATED=0 and skips
# what would need a lookup.
conf=$(mktemp) || exit 1
trap 'rm -f "$conf"' EXIT
printf 'hosts: files\n' >"$conf"
isolate='mount --bind "$0" /etc/nsswitch.conf && KELVARK_DNS_ISOLATED=1 exec "$@"'
for flags in -m -rm; do
    if unshare $flags true 2>/dev/null; then
        unshare $flags sh -c "$isolate" "$conf" "$@"
        exit $?
    fi
done
KELVARK_DNS_ISOLATED=0 "$@"
