#!/usr/bin/env bash
# The Windows program serves a Linux browser: zavudiv.exe of the Windows build
# starts under Wine with "--browser --port 0", and the Linux curl asks it,
# through the loopback, for the page and for "/api/sessao" with the page's
# token. Fails on anything else: no address printed, no page, no token, no
# session answer.
#
#   tests/windows/navegador_sob_wine.sh [BUILD_FOLDER]   (build/windows by default)
#
# Uses $WINEPREFIX when set (the test stage makes one per run), otherwise a
# prefix inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/windows}"
exe="$build/zavudiv.exe"
[ -f "$exe" ] || { echo "navegador_sob_wine: $exe nao existe (cmake --build --preset windows)"; exit 1; }
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wine}"

tmp="$(mktemp -d)"
pid=""
encerrar() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap encerrar EXIT

# The remote services point at a closed loopback port: nothing leaves the
# machine, and the program starts signed out.
fechado="http://127.0.0.1:9"
ZAVUDIV_AUTH_URL="$fechado" ZAVUDIV_LOJA_URL="$fechado/loja.json" ZAVUDIV_NOVIDADES_URL="$fechado/novidades.json" \
  wine "$exe" --browser --port 0 >"$tmp/saida" 2>"$tmp/erros" </dev/null &
pid=$!

endereco=""
for _ in $(seq 1200); do   # up to 120 s: the first start of a prefix is slow
  endereco="$(grep -ao 'Zavudiv em http://127\.0\.0\.1:[0-9]*/' "$tmp/saida" | head -1 | sed 's/^Zavudiv em //' || true)"
  [ -n "$endereco" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$endereco" ]; then
  echo "navegador_sob_wine: o programa nao disse seu endereco"
  cat "$tmp/saida" "$tmp/erros"
  exit 1
fi

curl -sS --max-time 20 -o "$tmp/pagina" -w '%{http_code}' "$endereco" >"$tmp/status"
if [ "$(cat "$tmp/status")" != "200" ] || ! grep -q '<meta name="zavudiv-token"' "$tmp/pagina"; then
  echo "navegador_sob_wine: a pagina nao veio (status $(cat "$tmp/status"))"
  head -c 2000 "$tmp/pagina"
  exit 1
fi
token="$(grep -o '<meta name="zavudiv-token" content="[^"]*"' "$tmp/pagina" | sed 's/.*content="//; s/"$//')"
if [ -z "$token" ] || [ "$token" = "__ZAVUDIV_TOKEN__" ]; then
  echo "navegador_sob_wine: a pagina veio sem o token"
  exit 1
fi

curl -sS --max-time 20 -o "$tmp/sessao" -w '%{http_code}' -H "X-Zavudiv-Token: $token" "${endereco}api/sessao" >"$tmp/status"
if [ "$(cat "$tmp/status")" != "200" ] || ! grep -q '"situacao"' "$tmp/sessao"; then
  echo "navegador_sob_wine: /api/sessao falhou (status $(cat "$tmp/status")): $(head -c 500 "$tmp/sessao")"
  exit 1
fi
# Without the token the same route is refused, as on Linux.
curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "${endereco}api/sessao" >"$tmp/status"
if [ "$(cat "$tmp/status")" != "403" ]; then
  echo "navegador_sob_wine: /api/sessao sem token deu $(cat "$tmp/status"), nao 403"
  exit 1
fi
echo "navegador_sob_wine: zavudiv.exe sob Wine serviu a pagina e /api/sessao em $endereco ($(cat "$tmp/sessao"))"
