#!/usr/bin/env bash
# Publishes the sample release: the sample launcher (built with the win64 preset) and an
# app.asar packed from sample/app, with the win64 bootstrapper build.
#   sample_release.sh OUT_DIR BASE_URL [VERSION] [zip|tar.gz] [APP_DIR]
# KESTROVA_SAMPLE_BOOTSTRAPPER publishes another bootstrapper build; KESTROVA_SAMPLE_EXTRA names a
# directory whose files are added to the launcher core; KESTROVA_SAMPLE_SIGNING_KEY signs the release;
# KESTROVA_SAMPLE_PUBLISH_ARGS adds options of publish.py build (a release serial, an expiry).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$1 base=$2 version=${3:-1.0.0} format=${4:-zip} app=${5:-$root/sample/app}
build=${KESTROVA_WIN_BUILD:-$root/build/win64}
core=$out/core-src
rm -rf "$out"
mkdir -p "$core/resources"
cp "$build/sample_launcher/kestrova.exe" "$core/kestrova.exe"
[ -n "${KESTROVA_SAMPLE_EXTRA:-}" ] && cp -r "$KESTROVA_SAMPLE_EXTRA/." "$core/"
python3 "$root/tools/asar/make_asar.py" "$app" "$core/resources/app.asar"
python3 "$root/tools/publish/publish.py" build --core "$core" ${KESTROVA_SAMPLE_SIGNING_KEY:+--signing-key "$KESTROVA_SAMPLE_SIGNING_KEY"} --bootstrapper "${KESTROVA_SAMPLE_BOOTSTRAPPER:-$build/bootstrapper/kestrova.exe}" \
  --base-url "$base" --version "$version" --format "$format" --out "$out/tree" ${KESTROVA_SAMPLE_PUBLISH_ARGS:-} >/dev/null
