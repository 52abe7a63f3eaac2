#!/usr/bin/env bash
# Installs what the benchmarks under bench/ compare against: nginx serving the same bytes over
# loopback and a BitTorrent client library; and matplotlib for the viewing benchmark's plots.
# Run scripts/setup.sh first. The nginx service that the package would start is left stopped:
# the benchmarks start nginx of their own.
set -euo pipefail
source "$(dirname "$0")/packages.sh"

# No service starts during the install: a policy that refuses every start, for this run.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
install_missing nginx-light python3-libtorrent python3-matplotlib
