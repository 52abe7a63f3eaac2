#!/usr/bin/env bash
# The long modes of the reliability drills, outside CI: 100,000 power-loss scenarios of the
# content store (sk_power_loss) and 200 kills during a live pull (the kill drill). Both print
# what they checked; a failing power-loss scenario prints the command that replays it.
#
#   bash scripts/reliability_long.sh [BUILD_DIR]      (default build/release, built before)
#
# SK_POWER_LOSS_SCENARIOS, SK_KILL_DRILL_KILLS and SK_KILL_DRILL_SEED change the amounts and the
# seed. The kill drill starts a local network on 127.0.41.x.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-build/release}"
status=0
echo "=== power loss"
"$bin/sk_power_loss" --scenarios "${SK_POWER_LOSS_SCENARIOS:-100000}" || status=1
echo "=== kills during a live pull"
SK_KILL_DRILL_KILLS="${SK_KILL_DRILL_KILLS:-200}" \
    "$bin/test_tests_http" --gtest_filter='KillDrill.*' || status=1
exit $status
