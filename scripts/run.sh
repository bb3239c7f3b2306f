#!/usr/bin/env bash
# The main job: builds the Windows bootstrapper and runs it under Wine (on a private Xvfb
# unless DISPLAY is set) with a fresh data directory, and shows its console output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh win64 >/dev/null

ROOT=$root
source scripts/wine_env.sh
wine_start "$root"
trap wine_stop EXIT
source tests/e2e/lib.sh

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/appdata"
echo "Data directory: $demo/appdata/.kestrova"
# No distribution server is built yet: the update check and the launcher installation report
# that they are missing, and the run ends with the error box, which is closed here.
run_bootstrapper "$demo" "$demo/appdata"
echo "--- console output of the bootstrapper"
cat "$demo/out.txt"
echo "--- error boxes shown: $(tr '\n' ' ' <"$demo/boxes.txt")"
echo "--- exit status: $RC"
