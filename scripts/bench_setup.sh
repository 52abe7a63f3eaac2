#!/usr/bin/env bash
# Installs what the benchmarks under bench/ compare against: nginx serving the same bytes over
# loopback, and a BitTorrent client library. Run scripts/setup.sh first. The nginx service
# that the package would start is left stopped: the benchmarks start nginx of their own.
set -euo pipefail

packages=(nginx-light python3-libtorrent)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # No service starts during the install: a policy that refuses every start, for this run.
    policy=/usr/sbin/policy-rc.d
    had_policy=0
    [ -e "$policy" ] && had_policy=1
    [ "$had_policy" -eq 1 ] || { printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; }
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
    [ "$had_policy" -eq 1 ] || rm -f "$policy"
fi
