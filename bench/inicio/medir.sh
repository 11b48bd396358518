#!/usr/bin/env bash
# Time from start to the address line of `zavudiv --browser`, and the idle
# resident memory of the running program; the same two for the reference,
# Python's standard HTTP server (bench/inicio/servidor_python.py: start to
# its "Serving HTTP" line, memory after one page), in the same run.
#
# usage: bench/inicio/medir.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
corridas="${1:-30}"
if [ -z "${BIN:-}" ]; then
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build build/release -j 2 --target zavudiv >/dev/null
  BIN=build/release/zavudiv
fi
# The interpreter itself: a version manager's wrapper script in front of it
# (pyenv's shims) would add its own start to the reference's.
python="$(python3 -c 'import sys; print(sys.executable)')"
export LOCALAPPDATA
LOCALAPPDATA="$(mktemp -d)"
tmp="$(mktemp -d)"
trap 'rm -rf "$LOCALAPPDATA" "$tmp"' EXIT

echo "== start to the address line (hyperfine, $corridas runs)"
# The wrapper alone, fed by a program that prints the line at once, gives the
# cost of the measurement itself.
hyperfine --warmup 3 --runs "$corridas" --export-markdown "$tmp/inicio.md" --export-json "$tmp/inicio.json" \
  -n "zavudiv --browser" "bash bench/inicio/ate-o-endereco.sh $BIN --browser" \
  -n "python3 http.server" "LINHA='Serving HTTP' bash bench/inicio/ate-o-endereco.sh $python bench/inicio/servidor_python.py" \
  -n "wrapper only" "bash bench/inicio/ate-o-endereco.sh sh -c 'echo Zavudiv em http://127.0.0.1:1/; exec sleep 5'"
cat "$tmp/inicio.md"

# Starts "$@", waits for its address line, loads "/" and what is named after
# it, rests 2 s; prints VmRSS in KiB.
memoria_parada() {
  local linha="$1" porta_de="$2" paginas="$3"
  shift 3
  local saida="$tmp/saida"
  "$@" >"$saida" 2>&1 &
  local pid=$!
  for _ in $(seq 200); do grep -q "$linha" "$saida" && break; sleep 0.05; done
  local porta
  porta=$(sed -n "$porta_de" "$saida" | head -1)
  for p in $paginas; do curl -s "http://127.0.0.1:$porta$p" >/dev/null; done
  sleep 2
  awk '/VmRSS/ {print $2}' "/proc/$pid/status"
  # TERM: a program started in the background of a script ignores INT.
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
}

echo
echo "== idle resident memory"
# The page and every file it may load, as a browser would on its first visit.
pagina="/ $(cd app/frontend && find assets -type f | sed 's|^|/|' | sort | tr '\n' ' ')"
rss_kb=$(memoria_parada "Zavudiv em" 's|Zavudiv em http://127.0.0.1:\([0-9]*\)/|\1|p' "$pagina" "$BIN" --browser)
ref_kb=$(memoria_parada "Serving HTTP" 's|.*port \([0-9]*\).*|\1|p' "/" "$python" bench/inicio/servidor_python.py)
awk -v a="$rss_kb" -v b="$ref_kb" \
  'BEGIN{printf "VmRSS idle: zavudiv %d KiB (%.1f MiB); python3 http.server %d KiB (%.1f MiB)\n", a, a/1024, b, b/1024}'

read -r nosso ref < <(python3 -c "
import json; r = json.load(open('$tmp/inicio.json'))['results']
print('%.1f %.1f' % (r[0]['mean'] * 1000, r[1]['mean'] * 1000))")
echo "RESUMO|start to the address line (mean)|${nosso} ms|Python's \`http.server\` (\`bench/inicio/servidor_python.py\`) to its first line: ${ref} ms|$(awk -v a="$nosso" -v b="$ref" 'BEGIN{printf "%.2f", a/b}')"
echo "RESUMO|idle resident memory (VmRSS after one page load)|$(awk -v k="$rss_kb" 'BEGIN{printf "%.1f", k/1024}') MiB|Python's \`http.server\`: $(awk -v k="$ref_kb" 'BEGIN{printf "%.1f", k/1024}') MiB|$(awk -v a="$rss_kb" -v b="$ref_kb" 'BEGIN{printf "%.2f", a/b}')"
