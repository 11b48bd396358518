#!/usr/bin/env bash
# Time from start to the address line of `zavudiv --browser`, and the idle
# resident memory of the running program. Needs a built tree (scripts/build release).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="${BIN:-build/release/zavudiv}"
export LOCALAPPDATA
LOCALAPPDATA="$(mktemp -d)"
trap 'rm -rf "$LOCALAPPDATA"' EXIT

echo "== start to the address line (hyperfine, 30 runs)"
# The wrapper alone, fed by a program that prints the line at once, gives the
# cost of the measurement itself.
hyperfine --warmup 3 --runs 30 --export-markdown /tmp/zavudiv-bench-inicio.md \
  -n "zavudiv --browser" "bash bench/inicio/ate-o-endereco.sh $BIN --browser" \
  -n "wrapper only" "bash bench/inicio/ate-o-endereco.sh sh -c 'echo Zavudiv em http://127.0.0.1:1/; exec sleep 5'"
cat /tmp/zavudiv-bench-inicio.md

echo
echo "== idle resident memory"
saida=$(mktemp)
"$BIN" --browser >"$saida" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Zavudiv em" "$saida" && break; sleep 0.05; done
porta=$(sed -n 's|Zavudiv em http://127.0.0.1:\([0-9]*\)/|\1|p' "$saida")
# One page load, then rest: the figure is what an idle program holds.
curl -s "http://127.0.0.1:$porta/" >/dev/null
curl -s "http://127.0.0.1:$porta/assets/app.js" >/dev/null
sleep 2
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
kill -INT "$pid"; wait "$pid" || true
rm -f "$saida"
printf 'VmRSS idle: %s KiB (%.1f MiB); peak (VmHWM): %s KiB (%.1f MiB)\n' \
  "$rss_kb" "$(echo "$rss_kb/1024" | bc -l)" "$hwm_kb" "$(echo "$hwm_kb/1024" | bc -l)"
