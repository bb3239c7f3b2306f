# A core archive fetched over HTTPS through a proxy from HTTPS_PROXY. Requests to loopback
# names never use a proxy, so the archive's address uses another name of this machine (the test
# server's host alias). WinHTTP trusts the test server's CA because the Windows test binary,
# which runs first in this prefix, added it to the root store.

net_state() { python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); v=s; [v:=v[k] for k in sys.argv[2:]]; print(v)' "$KESTROVA_TESTNET" "$@"; }
alias_host=$(net_state hostAlias)
if [ -z "$alias_host" ]; then
  echo "  skip: no name of this machine besides localhost resolves to loopback"
else
  px=$WORK/proxy
  publish "$px/r" 1.0.0
  serve_tree distserver "$px/r/tree"
  served=$(net_state root)/proxytest
  mkdir -p "$served"
  cp "$px/r/tree/dist/launcher/kestrova-core.zip" "$served/kestrova-core.zip"
  https_port=$(net_state ports https)
  python3 - "$px/r/tree/api/updater/check" "https://$alias_host:$https_port/proxytest/kestrova-core.zip" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
a["launcherUrl"] = sys.argv[2]
json.dump(a, open(sys.argv[1], "w"))
PY
  RUN_ENV=("HTTPS_PROXY=http://127.0.0.1:$(net_state ports proxy)")
  run_bootstrapper "$px/run" "$px/appdata"
  RUN_ENV=()
  check "proxy: the core is installed over HTTPS" cmp -s "$px/r/core-src/kestrova.exe" "$px/appdata/.kestrova/core/kestrova.exe"
  check_contains "proxy: the archive went through the proxy" "$(net_state proxyLog)" "$alias_host:$https_port"
  check "proxy: the update check on loopback did not" bash -c "! grep -q '127.0.0.1:$RELEASE_PORT' '$(net_state proxyLog)'"
  stop_tree
fi
