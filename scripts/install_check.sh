#!/usr/bin/env bash
# Installs the packages of a build into a fresh Debian 12 root (debootstrap, minimal variant),
# letting apt bring their dependencies, and runs the node there as the service account: the
# packages alone make a working node on a machine that has nothing of ours.
# usage: scripts/install_check.sh [BUILD_DIR]   (default build/release; needs root and the
#        Debian archive, as scripts/setup.sh does)
#        scripts/install_check.sh --archive       prints the archive it would use
# The archive is the one this machine's apt already uses for bookworm's main packages (its
# sources, as apt reads them), or SK_DEBIAN_MIRROR when set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "install check: FAILED: $*" >&2; exit 1; }
apt_archive() {
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
        'Identifier: Packages' 2>/dev/null |
        awk '$2 == "bookworm" && $3 == "main" { sub(/\/$/, "", $1); print $1; exit }'
}
mirror="${SK_DEBIAN_MIRROR:-$(apt_archive)}"
[ -n "$mirror" ] || fail "no bookworm main archive in this machine's apt sources (set SK_DEBIAN_MIRROR)"
if [ "${1:-}" = "--archive" ]; then
    echo "$mirror"
    exit 0
fi
build=$(cd "${1:-$root/build/release}" && pwd)
work=$(mktemp -d /tmp/sk_install_check.XXXXXX)
target="$work/root"
cleanup() {
    mountpoint -q "$target/proc" && umount "$target/proc"
    rm -rf "$work"
}
trap cleanup EXIT
say() { echo "install check: $*"; }

say "packages from $build"
bash "$root/scripts/package.sh" "$build" "$work/packages" >/dev/null
say "fresh root: debootstrap --variant=minbase bookworm"
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
mount -t proc proc "$target/proc"
cp "$work"/packages/*.deb "$target/tmp/"
in_root() { chroot "$target" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
say "apt-get install of $(cd "$work/packages" && echo *.deb)"
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "apt-get update"; }
in_root sh -c 'apt-get install -y -q --no-install-recommends /tmp/*.deb' >>"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; fail "apt-get install"; }

say "what the maintainer scripts made"
in_root id skyrel || fail "no skyrel account"
[ "$(in_root stat -c %U /var/lib/falcrin)" = skyrel ] || fail "/var/lib/falcrin is not the account's"
for f in /usr/bin/falcrin /usr/bin/skyrel-server /usr/bin/skyrel-operator \
         /lib/systemd/system/skyrel.service \
         /etc/skyrel/config.xml /usr/share/skyrel/falcrin_www/index.html; do
    [ -e "$target$f" ] || fail "$f is missing"
done
in_root /usr/bin/falcrin --version

say "the node, in the console as the service account, stopped after 8 s with SIGTERM"
set +e
in_root sh -c 'cd /var/lib/falcrin && exec timeout --preserve-status -s TERM 8 \
    setpriv --reuid=skyrel --regid=skyrel --init-groups /usr/bin/falcrin \
    -c /etc/skyrel/config.xml -D /etc/skyrel/deployment.xml -L /var/lib/falcrin' \
    >"$work/node.txt" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || { cat "$work/node.txt"; fail "falcrin exited with $rc"; }
log=$(find "$target/var/lib/falcrin" -name '*.log' -newer "$work/apt.log" | head -1)
[ -n "$log" ] || { cat "$work/node.txt"; fail "the node wrote no log under /var/lib/falcrin"; }
# Status 2 (discovery started) is set from the work loop, after every module has started.
grep -q "STATUS 2" "$log" || { tail -20 "$log"; fail "the work loop did not start"; }
say "the operator's command: keys 0600, a certificate for a buddy server that checks out"
in_root sh -c 'set -e; d=$(mktemp -d); cd "$d"; mkdir db
    skyrel-operator operator-key op.key >/dev/null
    skyrel-operator server-key db >/dev/null
    printf %s "01=736b79:72:656c0000=XX:00000:0000000000:00000:SKYRL:0000.0027:000.0014=00017=BS=unNAT:127.000.000.002:42042:42042=000.000.000.000:00000:00000=*****************=05:04066=0000000000000101=01=01" >db/sk_nodeId
    skyrel-operator issue --operator-key op.key --dbroot db >/dev/null
    skyrel-operator show db/server_cert | grep -q "signature    good"
    [ "$(stat -c %a op.key db/server_key)" = "600
600" ]
    rm -rf "$d"' >"$work/operator.txt" 2>&1 || { cat "$work/operator.txt"; fail "skyrel-operator"; }
say "passed: installed into a fresh root, the node ran as skyrel and stopped with status 0"
