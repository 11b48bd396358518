#!/usr/bin/env bash
# The Windows program serves a Linux browser, against the Windows development
# server: zavudiv-dev-server.exe and zavudiv.exe of the Windows build start
# under Wine, the program pointed at the server ("--browser --port 0"), and
# the Linux curl asks the program, through the loopback, for the page, for
# "/api/sessao" with the page's token (and once without it, which must be
# refused), signs in with the server's demo account and reads the library,
# which must come from the account server. Fails on anything else.
#
#   tests/windows/navegador_sob_wine.sh [BUILD_FOLDER]   (build/windows by default)
#
# Uses $WINEPREFIX when set (the test stage makes one per run), otherwise a
# prefix inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/windows}"
exe="$build/zavudiv.exe"
servidor_exe="$build/zavudiv-dev-server.exe"
for f in "$exe" "$servidor_exe"; do
  [ -f "$f" ] || { echo "navegador_sob_wine: $f nao existe (cmake --build --preset windows)"; exit 1; }
done
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wine}"

tmp="$(mktemp -d)"
pids=()
encerrar() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$tmp"
}
trap encerrar EXIT

falhar() {
  echo "navegador_sob_wine: $*"
  for f in servidor.saida programa.saida programa.erros; do
    [ -s "$tmp/$f" ] && { echo "--- $f"; tail -c 2000 "$tmp/$f"; }
  done
  exit 1
}

# Waits up to 120 s (the first start of a prefix is slow) for a line of
# `arquivo` that matches `padrao`, while the process `pid` lives; prints the
# address in it.
esperar_endereco() {
  local arquivo="$1" padrao="$2" pid="$3" achado=""
  for _ in $(seq 1200); do
    achado="$(tr -d '\r' <"$arquivo" | grep -ao "$padrao" | head -1 | grep -ao 'http://127\.0\.0\.1:[0-9]*' || true)"
    [ -n "$achado" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$achado"
}

# The development server keeps its accounts in a folder of this run.
mkdir -p "$tmp/dados"
: >"$tmp/servidor.saida"
: >"$tmp/programa.saida"
wine "$servidor_exe" --port 0 --dados "$(winepath -w "$tmp/dados")" >"$tmp/servidor.saida" 2>&1 </dev/null &
pids+=($!)
servidor="$(esperar_endereco "$tmp/servidor.saida" 'zavudiv-dev-server em http://127\.0\.0\.1:[0-9]*' "${pids[0]}")"
[ -n "$servidor" ] || falhar "o servidor de desenvolvimento nao disse seu endereco"
curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "$servidor/loja.json" >"$tmp/status" || true
[ "$(cat "$tmp/status")" = "200" ] || falhar "$servidor/loja.json deu $(cat "$tmp/status")"

ZAVUDIV_AUTH_URL="$servidor" ZAVUDIV_LOJA_URL="$servidor/loja.json" ZAVUDIV_NOVIDADES_URL="$servidor/novidades.json" \
  wine "$exe" --browser --port 0 >"$tmp/programa.saida" 2>"$tmp/programa.erros" </dev/null &
pids+=($!)
endereco="$(esperar_endereco "$tmp/programa.saida" 'Zavudiv em http://127\.0\.0\.1:[0-9]*/' "${pids[1]}")"
[ -n "$endereco" ] || falhar "o programa nao disse seu endereco"
endereco="$endereco/"

curl -sS --max-time 20 -o "$tmp/pagina" -w '%{http_code}' "$endereco" >"$tmp/status" || true
if [ "$(cat "$tmp/status")" != "200" ] || ! grep -q '<meta name="zavudiv-token"' "$tmp/pagina"; then
  falhar "a pagina nao veio (status $(cat "$tmp/status"))"
fi
token="$(grep -o '<meta name="zavudiv-token" content="[^"]*"' "$tmp/pagina" | sed 's/.*content="//; s/"$//')"
if [ -z "$token" ] || [ "$token" = "__ZAVUDIV_TOKEN__" ]; then
  falhar "a pagina veio sem o token"
fi

# GET or POST (with a JSON body) to the program with the page's token; the
# answer goes to $tmp/resposta and its status is printed.
api() {
  local rota="$1" corpo="${2:-}"
  local args=(-sS --max-time 60 -o "$tmp/resposta" -w '%{http_code}' -H "X-Zavudiv-Token: $token")
  if [ -n "$corpo" ]; then args+=(-H 'Content-Type: application/json' --data-binary "$corpo"); fi
  curl "${args[@]}" "${endereco}${rota#/}" || true
}

status="$(api /api/sessao)"
[ "$status" = "200" ] && grep -q '"situacao":"sem_conta"' "$tmp/resposta" ||
  falhar "/api/sessao antes de entrar: status $status: $(head -c 500 "$tmp/resposta")"
# Without the token the same route is refused, as on Linux.
status="$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "${endereco}api/sessao" || true)"
[ "$status" = "403" ] || falhar "/api/sessao sem token deu $status, nao 403"

# Sign-in with the server's demo account: the key derivation, the account
# server client and the sealed session, all on Windows.
status="$(api /api/entrar '{"email":"demo@zavudiv.local","senha":"zavudiv-demo"}')"
[ "$status" = "200" ] || falhar "/api/entrar: status $status: $(head -c 500 "$tmp/resposta")"
status="$(api /api/sessao)"
[ "$status" = "200" ] && grep -q '"situacao":"ativo"' "$tmp/resposta" && grep -q '"email":"demo@zavudiv.local"' "$tmp/resposta" ||
  falhar "/api/sessao depois de entrar: status $status: $(head -c 500 "$tmp/resposta")"
sessao="$(cat "$tmp/resposta")"

status="$(api /api/biblioteca)"
[ "$status" = "200" ] || falhar "/api/biblioteca: status $status: $(head -c 500 "$tmp/resposta")"
grep -q '"origem":"conta"' "$tmp/resposta" || falhar "/api/biblioteca nao veio do servidor da conta: $(head -c 800 "$tmp/resposta")"
grep -q '"id":"' "$tmp/resposta" || falhar "/api/biblioteca veio sem apps: $(head -c 800 "$tmp/resposta")"

echo "navegador_sob_wine: zavudiv.exe sob Wine, contra zavudiv-dev-server.exe em $servidor, serviu a pagina, /api/sessao, a entrada da conta de demonstracao e a biblioteca em $endereco ($sessao)"
