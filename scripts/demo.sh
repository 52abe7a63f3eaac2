#!/usr/bin/env bash
# The main job: builds the node and runs it in the foreground on a throw-away configuration,
# showing its log. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
work=$(mktemp -d /tmp/skyrel-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cat > "$work/config.xml" <<XML
<config>
  <log>
    <globallevel>INFO</globallevel>
    <consolelevel>INFO</consolelevel>
    <filelevel>DEBUG</filelevel>
  </log>
  <sk_storage><root>$work/store</root><dbroot>$work/db</dbroot></sk_storage>
</config>
XML
echo "node state in $work; log file $work/db/skyrel.log"
exec_status=0
./build/release/falcrin -c "$work/config.xml" -L "$work" || exec_status=$?
exit $exec_status
