#!/usr/bin/env bash
# Publishes the sample release: the sample launcher (built with the win64 preset) and an
# app.asar packed from sample/app, with the win64 bootstrapper build.
#   sample_release.sh OUT_DIR BASE_URL [VERSION] [zip|tar.gz] [APP_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$1 base=$2 version=${3:-1.0.0} format=${4:-zip} app=${5:-$root/sample/app}
build=${KESTROVA_WIN_BUILD:-$root/build/win64}
core=$out/core-src
rm -rf "$out"
mkdir -p "$core/resources"
cp "$build/sample_launcher/kestrova.exe" "$core/kestrova.exe"
python3 "$root/tools/asar/make_asar.py" "$app" "$core/resources/app.asar"
python3 "$root/tools/publish/publish.py" build --core "$core" --bootstrapper "$build/bootstrapper/kestrova.exe" \
  --base-url "$base" --version "$version" --format "$format" --out "$out/tree"
