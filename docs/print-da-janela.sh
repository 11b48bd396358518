#!/usr/bin/env bash
# Takes docs/janela-biblioteca.png: the real main window under a virtual
# display (Xvfb), signed in to the development server's demo account and
# showing its library. Needs a dev build (cmake --preset dev && cmake --build
# build/dev --target zavudiv zavudiv-dev-server).
#
#   docs/print-da-janela.sh [BUILD_DIR]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$raiz/build/dev}"
saida="$raiz/docs/janela-biblioteca.png"
email="${ZAVUDIV_DEMO_EMAIL:-demo@zavudiv.local}"
senha="${ZAVUDIV_DEMO_SENHA:-zavudiv-demo}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zavudiv-print.XXXXXX")"
pids=()
parar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap parar EXIT

# A display of our own; -noreset keeps it up between clients.
exec 3> "$tmp/tela"
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 2>/dev/null &
pids+=($!)
exec 3>&-
for _ in $(seq 1 100); do grep -q . "$tmp/tela" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' < "$tmp/tela")"
export GDK_BACKEND=x11
export LOCALAPPDATA="$tmp/local" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config"

"$bin/zavudiv-dev-server" --port 0 --dados "$tmp/dev" > "$tmp/dev.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 150); do
  conta="$(sed -n 's/^zavudiv-dev-server em \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$tmp/dev.out" | head -n 1)"
  [ -n "$conta" ] && break
  sleep 0.1
done
[ -n "$conta" ] || { echo "print: o servidor de desenvolvimento nao subiu" >&2; exit 1; }
export ZAVUDIV_AUTH_URL="$conta"

# Sign in once through the local API of a browser-mode run; the session stays
# in the data folder for the window run that follows.
"$bin/zavudiv" --browser > "$tmp/browser.out" 2>&1 &
navegador=$!
pids+=($navegador)
for _ in $(seq 1 150); do
  endereco="$(sed -n 's/^Zavudiv em \(http:\/\/127\.0\.0\.1:[0-9]*\/\)$/\1/p' "$tmp/browser.out" | head -n 1)"
  [ -n "$endereco" ] && break
  sleep 0.1
done
[ -n "$endereco" ] || { echo "print: o modo navegador nao subiu" >&2; exit 1; }
token="$(curl -sf "$endereco" | sed -n 's/.*name="zavudiv-token" content="\([^"]*\)".*/\1/p' | head -n 1)"
curl -sf -H "X-Zavudiv-Token: $token" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"senha\":\"$senha\"}" "${endereco}api/entrar" > /dev/null
kill "$navegador"; wait "$navegador" 2>/dev/null || true

"$bin/zavudiv" > "$tmp/janela.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Zavudiv": ' && break
  sleep 0.1
done
# The library is fetched from the account server after the page loads.
sleep "${ZAVUDIV_PRINT_ESPERA:-6}"
import -window root -crop 1180x800+0+0 +repage "$saida"
echo "print: $saida"
