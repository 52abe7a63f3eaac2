#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-14-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev libpugixml-dev libcurl4-openssl-dev libminiupnpc-dev libnetfilter-queue-dev
    libcivetweb-dev libsqlite3-dev sqlite3 libsystemd-dev
    python3 procps iproute2 util-linux ffmpeg openssl curl
    dpkg-dev lintian debootstrap debian-archive-keyring systemd miniupnpd nftables iptables
    qt6-base-dev qt6-svg-dev qt6-qpa-plugins xvfb xauth fonts-dejavu-core
    chromium
)

source "$(dirname "$0")/packages.sh"
install_missing "${packages[@]}"

# promtool, the reference checker of the metrics text format, comes with Debian's monitoring
# server package: only that one program is unpacked to /usr/local/bin, the server is not installed.
if ! [ -x /usr/local/bin/promtool ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && { apt-get download -q prometheus 2>/dev/null ||
        { apt-get update -q && apt-get download -q prometheus; }; })
    dpkg-deb --fsys-tarfile "$tmp"/prometheus_*.deb | tar -x -C "$tmp" ./usr/bin/promtool
    install -m 0755 "$tmp/usr/bin/promtool" /usr/local/bin/promtool
fi
