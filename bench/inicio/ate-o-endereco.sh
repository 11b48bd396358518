#!/usr/bin/env bash
# Starts a program and returns as soon as it prints its address line, then
# stops it. Used by hyperfine to time the start up to "Zavudiv em ..." (or
# to the line that starts with $LINHA, for a reference program).
set -euo pipefail
inicio="${LINHA:-Zavudiv em }"
coproc PROG { exec "$@"; }
pid=$PROG_PID
while IFS= read -r linha <&"${PROG[0]}"; do
  case "$linha" in
    "$inicio"*) break ;;
  esac
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
