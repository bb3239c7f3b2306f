#!/usr/bin/env bash
# The main job: builds the Windows bootstrapper, publishes the sample release, serves it with
# the distribution test server on 127.0.0.1, runs the bootstrapper under Wine (on a private
# Xvfb unless DISPLAY is set) and shows its console output. The data directory is kept between
# runs, so a second run finds the launcher core current and starts it without downloading;
# remove build/demo/appdata for a fresh install.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh >/dev/null
echo "Building the Windows bootstrapper (win64 preset, base address http://127.0.0.1:47180)..."
bash scripts/build.sh win64 >/dev/null

source scripts/wine_env.sh
wine_start "$ROOT"
source tests/e2e/lib.sh
trap 'stop_tree; wine_stop' EXIT

demo=$ROOT/build/demo
mkdir -p "$demo/appdata"
publish "$demo/release" 1.0.0
echo "Published the sample release to $demo/release/tree"
serve_tree distserver "$demo/release/tree"
echo "Distribution test server: $RELEASE_BASE"

# A screenshot of the splash while it is up.
shot=$demo/splash.png
rm -f "$shot"
(
  for _ in $(seq 1 200); do
    if xdotool search --name '^Kestrova Client$' >/dev/null 2>&1; then
      sleep 0.3
      xwd -root -silent | convert xwd:- "$shot" 2>/dev/null
      break
    fi
    sleep 0.05
  done
) &
shooter=$!

run_bootstrapper "$demo/run" "$demo/appdata"
kill "$shooter" 2>/dev/null || true
wait "$shooter" 2>/dev/null || true

echo "--- console output of the bootstrapper"
cat "$demo/run/out.txt"
echo "--- exit status: $RC"
[ -s "$demo/run/boxes.txt" ] && echo "--- error boxes shown (closed here): $(tr '\n' ' ' <"$demo/run/boxes.txt")"
echo "Data directory: $demo/appdata/.kestrova"
if wait_for "$demo/appdata/.kestrova/core/launcher_runs.txt" 10; then
  echo "The launcher ran: $(tail -1 "$demo/appdata/.kestrova/core/launcher_runs.txt")"
fi
if [ -s "$shot" ]; then echo "Screenshot of the splash: $shot"; else echo "No screenshot: the splash closed too quickly."; fi
